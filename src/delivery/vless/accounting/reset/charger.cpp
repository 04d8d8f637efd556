/*
 * Gathers submitted charges into batches and sends them from worker threads that share one queue
 * under lock_. A worker takes a batch under the lock and charges it outside, so the others can go
 * on meanwhile. Each batch is marked as sent in the ledger before the store sees it, and the
 * settlement's verdict decides whether the resender gets it.
 */
#include "delivery/vless/accounting/reset/charger.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "repository/reset/charge_identity.h"

namespace skerro::delivery::vless {
Charger::Charger(std::shared_ptr<repository::UsageCharges> store, Ledger& ledger, Settlement& settlement,
                 Resender& resender, Options options)
    : store_(std::move(store)),
      ledger_(ledger),
      settlement_(settlement),
      resender_(resender),
      options_(options) {
    for (std::size_t i = 0; i < options_.workers; ++i) {
        workers_.emplace_back([this](std::stop_token stop) { work(std::move(stop)); });
    }
}

void Charger::Submit(ChargeOrder order) {
    std::size_t queued = 0;
    {
        std::lock_guard guard(lock_);
        if (queue_.empty()) oldestQueued_ = std::chrono::steady_clock::now();
        queue_.push_back(std::move(order));
        queued = queue_.size();
    }
    // A worker wakes for a full batch, or when the first charge of a batch has waited long
    // enough; waking one per charge would cost more than the charges.
    if (queued == 1 || queued % options_.batch == 0) queued_.notify_one();
}

void Charger::WaitIdle() {
    std::unique_lock guard(lock_);
    // Stays raised until all is idle, so workers skip the linger for every batch taken meanwhile,
    // not just for the first.
    ++flushing_;
    queued_.notify_all();
    idle_.wait(guard, [this] { return queue_.empty() && busy_ == 0; });
    --flushing_;
}

void Charger::work(std::stop_token stop) {
    bool charged = false;
    while (true) {
        std::vector<ChargeOrder> batch;
        {
            std::unique_lock guard(lock_);
            // The last batch is counted off before the stop check below, so a worker that ends
            // does not leave busy_ raised and a WaitIdle caller stuck.
            if (std::exchange(charged, false)) {
                --busy_;
                if (queue_.empty() && busy_ == 0) idle_.notify_all();
            }
            if (!queued_.wait(guard, stop, [this] { return !queue_.empty(); })) return;
            // A batch goes when it is full, when it has waited long enough, or when someone
            // waits for all to be done.
            queued_.wait_until(guard, stop, oldestQueued_ + options_.linger, [this] {
                return queue_.size() >= options_.batch || flushing_ > 0 || queue_.empty();
            });
            // On a stop, the first wait still returns true if charges are queued, so this check is
            // what ends the worker. Those charges stay unsent in the ledger.
            if (stop.stop_requested()) return;
            if (queue_.empty()) continue;
            const std::size_t count = std::min(queue_.size(), options_.batch);
            std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count),
                      std::back_inserter(batch));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
            // Charges left behind start a new linger: of 300 queued, 256 go and 44 wait afresh.
            // busy_ rises under the same lock, so WaitIdle cannot miss the batch between queue and
            // store.
            oldestQueued_ = std::chrono::steady_clock::now();
            ++busy_;
        }
        charge(std::move(batch));
        charged = true;
    }
}

void Charger::charge(std::vector<ChargeOrder> batch) {
    std::vector<Ledger::Id> ids;
    ids.reserve(batch.size());
    // Collected first, because the orders are moved into `sent` next.
    for (const ChargeOrder& order : batch) ids.push_back(order.usage.id);
    SentCharges sent{repository::NewBatchId(), SecondsSinceEpoch(), std::move(batch),
                     std::chrono::steady_clock::now()};
    switch (ledger_.MarkSent(ids, sent.id, sent.sentAt)) {
        case Ledger::Dispatch::kClosed:
            // The daemon is ending: what was not sent stays unsent, and the ledger names it.
            return;
        case Ledger::Dispatch::kNotJournaled:
            // Nothing has reached the store yet, so this usage can go later under another identity
            // without being charged twice.
            settlement_.CarryUnsent(sent);
            return;
        case Ledger::Dispatch::kGo:
            break;
    }
    const repository::BatchCharge outcome =
        store_->ChargeBatch(sent.id, ChargesOf(sent.orders), repository::Sending::kFirst);
    switch (settlement_.Conclude(sent, outcome)) {
        case Settlement::Concluded::kSettled:
            return;
        case Settlement::Concluded::kUnknown:
            // Handed over before work() lowers busy_, so a caller of WaitIdle and then
            // WaitResolved finds the batch with one or the other.
            resender_.Keep(std::move(sent), Resender::Why::kNoAnswer);
            return;
        case Settlement::Concluded::kAwaitingReplica:
            resender_.Keep(std::move(sent), Resender::Why::kNoReplica);
            return;
    }
}

}  // namespace skerro::delivery::vless
