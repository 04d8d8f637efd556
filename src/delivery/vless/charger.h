#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/vless/ledger.h"
#include "delivery/vless/monitor.h"
#include "logger/logger.h"
#include "repository/interfaces.h"

namespace skerro::delivery::vless {

// One user's usage to charge, as the ledger holds it.
struct ChargeOrder {
    Ledger::Opened usage;
    bool testQuota = false;  // whether a used-up daily quota removes the user
};

// The store stage of the accounting: a few workers take the queued charges in batches and send
// each batch to the store as one atomic step under an identity of its own, so that a cycle waits
// for a round trip per batch, not per user. Each outcome is logged ("updated bandwidth usage",
// "failed to update bandwidth"), settled or carried in the ledger, and a daily quota found used
// up is reported to `usedUp`, on the worker's thread. A batch whose answer never came is sent
// again, unchanged, by a thread of its own, until the store answers or its identity expires.
class Charger {
public:
    using UsedUp = std::function<void(const std::string& uuid)>;

    struct Options {
        std::size_t workers = 4;
        std::size_t batch = 256;  // charges per pipeline at most
        // How long a charge waits for others to fill a batch before it goes alone: long enough
        // that a cycle sends a few hundred pipelines rather than one per user, short against a
        // store's round trip.
        std::chrono::milliseconds linger{10};
    };

    Charger(std::shared_ptr<logger::Logger> logger, std::shared_ptr<repository::VLess> vless,
            Ledger& ledger, Monitor& monitor, UsedUp usedUp, Options options);
    ~Charger();
    Charger(const Charger&) = delete;
    Charger& operator=(const Charger&) = delete;

    void Submit(ChargeOrder order);
    // Sends a batch again that an earlier run sent with no answer.
    void Resend(Ledger::SentBatch batch);
    // Sends what is queued without waiting for a batch to fill, then waits until nothing is
    // queued or being charged. Batches sent again are not waited for.
    void WaitIdle();
    // Waits until no batch is left to send again.
    void WaitResolved();

private:
    // A batch sent with no answer yet.
    struct Unresolved {
        std::string id;
        std::int64_t sentAt = 0;  // seconds since the epoch
        std::vector<ChargeOrder> orders;
    };

    void work();
    void charge(std::vector<ChargeOrder> batch);
    // Acts on the store's answer to a batch; false when its fate is still unknown.
    bool conclude(const Unresolved& batch, repository::BatchCharge outcome);
    void settle(const ChargeOrder& order, const repository::Charge& outcome);
    // Logs the batch and queues it to be sent again.
    void keepUnresolved(Unresolved batch);
    void resolve();
    // Names a batch that can be resolved no more, and drops it.
    void giveUp(const Unresolved& batch, const Error& why);

    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::VLess> vless_;
    Ledger& ledger_;
    Monitor& monitor_;
    UsedUp usedUp_;
    const Options options_;

    std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable idle_;
    std::deque<ChargeOrder> queue_;
    std::chrono::steady_clock::time_point oldestQueued_{};
    std::size_t busy_ = 0;      // workers charging a batch
    std::size_t flushing_ = 0;  // callers of WaitIdle
    bool ending_ = false;
    std::deque<Unresolved> unresolved_;
    std::size_t resolving_ = 0;  // batches being sent again now
    std::condition_variable unresolvedChanged_;
    std::once_flag scriptsRefusedTold_;
    std::vector<std::jthread> workers_;  // last: they use everything above
};

}  // namespace skerro::delivery::vless
