#include "delivery/vless/charger.h"

#include <algorithm>

namespace skerro::delivery::vless {

using logger::Err;
using logger::Float;
using logger::Text;

Charger::Charger(std::shared_ptr<logger::Logger> logger, std::shared_ptr<repository::VLess> vless,
                 Ledger& ledger, Monitor& monitor, UsedUp usedUp, Options options)
    : logger_(std::move(logger)),
      vless_(std::move(vless)),
      ledger_(ledger),
      monitor_(monitor),
      usedUp_(std::move(usedUp)),
      options_(options) {
    for (std::size_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
}

Charger::~Charger() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    queued_.notify_all();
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
    ++flushing_;
    queued_.notify_all();
    idle_.wait(guard, [this] { return queue_.empty() && busy_ == 0; });
    --flushing_;
}

void Charger::work() {
    std::vector<ChargeOrder> batch;
    while (true) {
        {
            std::unique_lock guard(lock_);
            if (!batch.empty()) {
                batch.clear();
                --busy_;
                if (queue_.empty() && busy_ == 0) idle_.notify_all();
            }
            queued_.wait(guard, [this] { return ending_ || !queue_.empty(); });
            // A batch goes when it is full, when it has waited long enough, or when someone
            // waits for all to be done.
            queued_.wait_until(guard, oldestQueued_ + options_.linger, [this] {
                return ending_ || queue_.size() >= options_.batch || flushing_ > 0 ||
                       queue_.empty();
            });
            if (ending_) return;
            if (queue_.empty()) continue;
            const std::size_t count = std::min(queue_.size(), options_.batch);
            std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count),
                      std::back_inserter(batch));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
            oldestQueued_ = std::chrono::steady_clock::now();
            ++busy_;
        }
        charge(batch);
    }
}

void Charger::charge(std::vector<ChargeOrder>& batch) {
    std::vector<Ledger::Id> ids;
    std::vector<repository::UsageCharge> charges;
    ids.reserve(batch.size());
    charges.reserve(batch.size());
    for (const ChargeOrder& order : batch) {
        ids.push_back(order.usage.id);
        charges.push_back(
            {.id = order.usage.uuid, .key = order.usage.key, .usage = order.usage.usage});
    }
    // Once the ledger is closed the daemon is ending: what was not sent stays unsent, and the
    // ledger has named it.
    if (!ledger_.MarkSent(ids)) return;
    std::vector<repository::Charge> outcomes = vless_->UpdateBandwidths(charges);
    for (std::size_t i = 0; i < batch.size(); ++i) settle(batch[i], outcomes[i]);
    monitor_.Carried(ledger_.CarriedUsage());
}

void Charger::settle(const ChargeOrder& order, const repository::Charge& outcome) {
    const Ledger::Opened& usage = order.usage;
    if (outcome.error) {
        logger_->Error("failed to update bandwidth", Text("uuid", usage.uuid),
                       Float("usage", usage.usage), Err(*outcome.error));
        // Charged again with the user's next charge, unless the store may have taken it
        // already: charging twice would be worse than losing it, and the line names it.
        if (!outcome.user && outcome.error->notApplied) {
            ledger_.Carry(usage.id);
            monitor_.Charged(Monitor::Charge::kCarried, usage.usage, &*outcome.error);
        } else {
            ledger_.Settle(usage.id);
            monitor_.Charged(
                outcome.user ? Monitor::Charge::kApplied : Monitor::Charge::kMaybeApplied,
                usage.usage, &*outcome.error);
        }
    } else {
        logger_->Debug("updated bandwidth usage", Text("uuid", usage.uuid),
                       Float("usage", usage.usage), Float("quota", outcome.user->DailyQuota));
        ledger_.Settle(usage.id);
        monitor_.Charged(Monitor::Charge::kApplied, usage.usage, nullptr);
    }
    // The daily quota left as the store last told it, even when a later command of the charge
    // failed; without it the user stays, and the next charge tests again.
    if (order.testQuota && outcome.dailyLeft && *outcome.dailyLeft <= 0) usedUp_(usage.uuid);
}

}  // namespace skerro::delivery::vless
