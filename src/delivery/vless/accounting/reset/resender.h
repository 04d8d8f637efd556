#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "delivery/vless/accounting/reset/charge_order.h"
#include "delivery/vless/accounting/reset/ledger.h"
#include "delivery/vless/accounting/reset/settlement.h"
#include "delivery/vless/monitor.h"
#include "logger/logger.h"
#include "repository/reset/usage_charges.h"

namespace skerro::delivery::vless {

// Sends again, unchanged and under its identity, every batch of charges whose answer never came,
// on a thread of its own, with a growing pause while the store stays away, until the store
// answers; the store applies a batch once, however often it is sent. A batch is given up (named
// as unsettled usage) once its identity may have expired in the store: its age is measured on
// the steady clock for a batch of this run, and by its send time for one of an earlier run, which
// is given up at once when that time lies ahead of the clock (a clock set back leaves its age
// unknown).
class Resender {
public:
    Resender(std::shared_ptr<logger::Logger> logger, std::shared_ptr<repository::UsageCharges> store,
             Ledger& ledger, Settlement& settlement, Monitor& monitor);

    // Why a batch is sent again.
    enum class Why : std::uint8_t {
        kNoAnswer,   // its answer never came
        kNoReplica,  // too few replicas acknowledged what the store took
    };
    // Logs the batch ("sending charges again", "charges wait for a replica") and queues it to
    // be sent again; or gives it up at once, if it can be resolved no more.
    void Keep(SentCharges batch, Why why);
    // Waits until no batch is left to send again, or the resender ends.
    void WaitResolved();

private:
    struct Unresolved {
        SentCharges batch;
        Why why = Why::kNoAnswer;
        // Past this its mark may have expired in the store.
        std::chrono::steady_clock::time_point resolvableUntil{};
    };

    void run(std::stop_token stop);
    // Sends the batch again; false when it is still to be sent again, and why.
    bool resend(Unresolved& unresolved);
    // Tells the monitor how many batches wait for a replica, under lock_.
    void tellAwaitingReplica();

    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::UsageCharges> store_;
    Ledger& ledger_;
    Settlement& settlement_;
    Monitor& monitor_;

    std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<Unresolved> unresolved_;
    std::size_t awaitingReplica_ = 0;  // of unresolved_ and the one being sent, last told
    std::size_t resending_ = 0;        // batches being sent again now
    std::jthread thread_;              // last: it uses everything above
};

}  // namespace skerro::delivery::vless
