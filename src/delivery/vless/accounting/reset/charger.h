#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "delivery/vless/accounting/reset/charge_order.h"
#include "delivery/vless/accounting/reset/ledger.h"
#include "delivery/vless/accounting/reset/resender.h"
#include "delivery/vless/accounting/reset/settlement.h"
#include "repository/reset/usage_charges.h"

namespace skerro::delivery::vless {

// The store stage of the accounting: a few workers take the queued charges in batches and send
// each batch to the store as one atomic step under an identity of its own, so that a cycle waits
// for a round trip per batch, not per user. Each answer goes to the settlement; a batch whose
// answer never came goes to the resender.
class Charger {
public:
    struct Options {
        std::size_t workers = 4;
        std::size_t batch = 256;  // charges per pipeline at most
        // How long a charge waits for others to fill a batch before it goes alone: long enough
        // that a cycle sends a few hundred pipelines rather than one per user, short against a
        // store's round trip.
        std::chrono::milliseconds linger{10};
    };

    Charger(std::shared_ptr<repository::UsageCharges> store, Ledger& ledger, Settlement& settlement,
            Resender& resender, Options options);
    Charger(const Charger&) = delete;
    Charger& operator=(const Charger&) = delete;

    void Submit(ChargeOrder order);
    // Sends what is queued without waiting for a batch to fill, then waits until nothing is
    // queued or being charged. Batches sent again are not waited for.
    void WaitIdle();

private:
    void work(std::stop_token stop);
    void charge(std::vector<ChargeOrder> batch);

    std::shared_ptr<repository::UsageCharges> store_;
    Ledger& ledger_;
    Settlement& settlement_;
    Resender& resender_;
    const Options options_;

    std::mutex lock_;
    std::condition_variable_any queued_;
    std::condition_variable idle_;
    std::deque<ChargeOrder> queue_;
    std::chrono::steady_clock::time_point oldestQueued_{};
    std::size_t busy_ = 0;               // workers charging a batch
    std::size_t flushing_ = 0;           // callers of WaitIdle
    std::vector<std::jthread> workers_;  // last: they use everything above
};

}  // namespace skerro::delivery::vless
