#pragma once

#include <cstdint>
#include <memory>

#include "delivery/vless/accounting/quota_removals.h"
#include "delivery/vless/accounting/reset/charge_order.h"
#include "delivery/vless/accounting/reset/charger.h"
#include "delivery/vless/accounting/reset/ledger.h"
#include "delivery/vless/accounting/reset/resender.h"
#include "delivery/vless/accounting/reset/settlement.h"
#include "delivery/vless/changes/user_changes.h"
#include "delivery/vless/monitor.h"
#include "journal/usage_journal.h"
#include "logger/logger.h"
#include "repository/active_users.h"
#include "repository/reset/usage_charges.h"

namespace skerro::delivery::vless {

// The store stage of counters read with reset: usage read is entered in the ledger (and its
// journal), charged in batches under identities (Charger), each answer settled (Settlement), a
// batch whose answer never came sent again until it comes (Resender), and a user whose daily
// quota is used up removed (QuotaRemovals). At its making it takes over what an earlier run left
// in the journal: what cannot be resolved is named as "unsettled usage", the batches sent with no
// answer are sent again, and usage never sent waits, carried, to be charged first.
class ChargeStage {
public:
    struct Options {
        std::shared_ptr<journal::UsageJournal> journal{};  // null: usage read lives in memory
        Charger::Options charging{};
    };

    ChargeStage(std::shared_ptr<logger::Logger> logger,
                std::shared_ptr<repository::ActiveUsers> users,
                std::shared_ptr<repository::UsageCharges> store, UserChanges& changes,
                Monitor& monitor, Options options);
    ChargeStage(const ChargeStage&) = delete;
    ChargeStage& operator=(const ChargeStage&) = delete;

    // Where the reads are entered before their charges are submitted.
    Ledger& Book() { return ledger_; }
    // Queues a charge; it goes in the next batch.
    void Submit(ChargeOrder order) { charger_.Submit(std::move(order)); }
    // Charges alone, without the quota test, what was carried before cycle `cycle` began and
    // was not taken into a user's charge since; returns once each has an outcome.
    void ChargeCarriedBefore(std::uint64_t cycle);
    // Waits until no batch is left to send again, or the stage is closed.
    void WaitResolved() { resender_.WaitResolved(); }
    // The end of a cycle: the removals it asked for are let happen, and the journal kept small.
    void EndCycle();
    // Closes the ledger: nothing is sent any more, and what has not settled is kept in the
    // journal ("usage kept in the journal for the next start"); what the journal does not hold,
    // all of it without one, is logged user by user as "unsettled usage".
    void Close();

private:
    // Names what the journal holds that cannot be resolved, and queues its unresolved batches.
    void takeOverJournal();

    std::shared_ptr<logger::Logger> logger_;
    Ledger ledger_;
    QuotaRemovals removals_;
    Settlement settlement_;
    Resender resender_;
    Charger charger_;  // last: its workers use everything above
};

}  // namespace skerro::delivery::vless
