#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "delivery/vless/accounting/counter_reading.h"
#include "delivery/vless/accounting/reset/charge_stage.h"
#include "delivery/vless/accounting/reset/switch_back.h"
#include "delivery/vless/changes/user_changes.h"
#include "delivery/vless/config.h"
#include "delivery/vless/monitor.h"
#include "delivery/vless/proxy/proxy_api.h"
#include "logger/logger.h"
#include "repository/active_users.h"
#include "repository/cumulative/counter_charges.h"
#include "repository/reset/usage_charges.h"

namespace skerro::delivery::vless {

// Reads each active user's two counters with reset, and charges what they held.
//
// A cycle is a pipeline of two stages that work on many users at once:
//  - the proxy stage: for every user of a copy of the active set, within a window of at most
//    kProxyWindow users in flight, the add again (only while the user is still active), then the
//    uplink and the downlink read with reset, one after another, as asynchronous calls on the one
//    channel. The user's lock is held from before the add until it is answered, so a removal by
//    an event waits for that one call at most, and its own call goes after it.
//  - the store stage (ChargeStage): each counter's value, with what is carried for the user, is
//    entered in the ledger as it arrives, and the user's usage queued; workers send the queued
//    charges in batches, each batch one atomic step of the store under an identity of its own;
//    each outcome is settled or carried, and a user whose daily quota is used up is removed,
//    unless it left the active set meanwhile. A batch whose answer never came is sent again,
//    unchanged, until it comes (Resender).
// The proxy resets a counter as it reports it: from then on, until the store has taken the
// charge, the ledger (and its journal) is the only holder of the amount.
class ResetReading final : public CounterReading {
public:
    using Options = ChargeStage::Options;

    // Names what the journal holds of an earlier run that cannot be resolved, and sends again the
    // batches it sent with no answer (ChargeStage): before the stored users are registered, which
    // a stop or a kill may cut short.
    // `kept` holds what a run with cumulative counters left of this node (SwitchBack).
    ResetReading(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<repository::ActiveUsers> users,
                 std::shared_ptr<repository::UsageCharges> store,
                 std::shared_ptr<repository::KeptCounters> kept, ProxyApi& proxy,
                 UserChanges& changes, Monitor& monitor, Options options);

    // Looks for what a run with cumulative counters left of this node (SwitchBack).
    void Prepare() override;
    void Begin() override;
    void RunCycle() override;
    void Finish() override;
    void EndReads() override;
    // No counter is read any more (the reads in flight are let land, briefly), no charge is sent
    // any more, and what was read and not settled is kept in the journal; what the journal does
    // not hold, all of it without one, is logged at error level, user by user, as
    // "unsettled usage".
    void Abandon() override;

private:
    struct Pass;
    struct Visit;
    using Counter = SwitchBack::Counter;

    void visit(const std::shared_ptr<Pass>& pass, std::string uuid);
    void readCounter(const std::shared_ptr<Pass>& pass, const std::shared_ptr<Visit>& visit,
                     Counter counter);
    // Enters one counter's value read for the visit in the ledger.
    void enterRead(Visit& visit, Counter counter, std::int64_t value);
    void finishVisit(const std::shared_ptr<Pass>& pass, Visit& visit);

    std::shared_ptr<const Config> config_;
    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::ActiveUsers> users_;
    ProxyApi& proxy_;
    UserChanges& changes_;
    Monitor& monitor_;

    std::atomic<bool> readsEnded_ = false;
    std::mutex visitsLock_;
    std::condition_variable visitsChanged_;
    std::size_t visiting_ = 0;  // users with proxy calls in flight
    SwitchBack switchBack_;
    ChargeStage stage_;
};

}  // namespace skerro::delivery::vless
