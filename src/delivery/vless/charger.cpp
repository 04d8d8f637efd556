#include "delivery/vless/charger.h"

#include <algorithm>
#include <utility>

#include "repository/charge_script.h"

namespace skerro::delivery::vless {

using logger::Err;
using logger::Float;
using logger::Integer;
using logger::Text;

namespace {

// A batch is sent again for as long as the store surely keeps its mark, with a margin for the
// time between the first send and the store's applying it.
constexpr auto kResolvableFor = repository::kChargeMarkerLifetime - std::chrono::hours(1);
// The pauses between sendings of a batch whose answer does not come.
constexpr auto kFirstResendPause = std::chrono::milliseconds(200);
constexpr auto kLongestResendPause = std::chrono::seconds(5);

std::int64_t secondsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<repository::UsageCharge> chargesOf(const std::vector<ChargeOrder>& orders) {
    std::vector<repository::UsageCharge> charges;
    charges.reserve(orders.size());
    for (const ChargeOrder& order : orders) {
        charges.push_back(
            {.id = order.usage.uuid, .key = order.usage.key, .usage = order.usage.usage});
    }
    return charges;
}

}  // namespace

Charger::Charger(std::shared_ptr<logger::Logger> logger, std::shared_ptr<repository::VLess> vless,
                 Ledger& ledger, Monitor& monitor, UsedUp usedUp, Options options)
    : logger_(std::move(logger)),
      vless_(std::move(vless)),
      ledger_(ledger),
      monitor_(monitor),
      usedUp_(std::move(usedUp)),
      options_(options) {
    for (std::size_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
    workers_.emplace_back([this] { resolve(); });
}

Charger::~Charger() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    queued_.notify_all();
    unresolvedChanged_.notify_all();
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

void Charger::Resend(Ledger::SentBatch batch) {
    Unresolved unresolved{std::move(batch.id), batch.sentAt, {}};
    for (Ledger::Opened& usage : batch.entries) {
        unresolved.orders.push_back(ChargeOrder{std::move(usage), true});
    }
    keepUnresolved(std::move(unresolved));
}

void Charger::keepUnresolved(Unresolved batch) {
    logger_->Info("sending charges again", Text("batch", batch.id),
                  Integer("users", static_cast<std::int64_t>(batch.orders.size())));
    std::lock_guard guard(lock_);
    unresolved_.push_back(std::move(batch));
    unresolvedChanged_.notify_all();
}

void Charger::WaitResolved() {
    std::unique_lock guard(lock_);
    unresolvedChanged_.wait(
        guard, [this] { return ending_ || (unresolved_.empty() && resolving_ == 0); });
}

void Charger::WaitIdle() {
    std::unique_lock guard(lock_);
    ++flushing_;
    queued_.notify_all();
    idle_.wait(guard, [this] { return queue_.empty() && busy_ == 0; });
    --flushing_;
}

void Charger::work() {
    bool charged = false;
    while (true) {
        std::vector<ChargeOrder> batch;
        {
            std::unique_lock guard(lock_);
            if (std::exchange(charged, false)) {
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
        charge(std::move(batch));
        charged = true;
    }
}

void Charger::charge(std::vector<ChargeOrder> batch) {
    std::vector<Ledger::Id> ids;
    ids.reserve(batch.size());
    for (const ChargeOrder& order : batch) ids.push_back(order.usage.id);
    Unresolved sent{repository::NewBatchId(), secondsSinceEpoch(), std::move(batch)};
    switch (ledger_.MarkSent(ids, sent.id, sent.sentAt)) {
        case Ledger::Dispatch::kClosed:
            // The daemon is ending: what was not sent stays unsent, and the ledger names it.
            return;
        case Ledger::Dispatch::kNotJournaled: {
            // Sent, it could be charged again from the journal after a restart: it waits.
            const Error why("the usage journal could not hold the charge");
            for (const ChargeOrder& order : sent.orders) {
                ledger_.Carry(order.usage.id);
                monitor_.Charged(Monitor::Charge::kCarried, order.usage.usage, &why);
            }
            monitor_.Carried(ledger_.CarriedUsage());
            return;
        }
        case Ledger::Dispatch::kGo:
            break;
    }
    const std::vector<repository::UsageCharge> charges = chargesOf(sent.orders);
    if (!conclude(sent, vless_->ChargeBatch(sent.id, charges, repository::Sending::kFirst))) {
        keepUnresolved(std::move(sent));
    }
}

bool Charger::conclude(const Unresolved& batch, repository::BatchCharge outcome) {
    if (outcome.scriptsRefused) {
        std::call_once(scriptsRefusedTold_, [&] {
            logger_->Error("charge script refused, charging without identities",
                           Err(*outcome.scriptsRefused));
        });
    }
    if (outcome.unknown) return false;
    for (std::size_t i = 0; i < batch.orders.size(); ++i) {
        settle(batch.orders[i], outcome.charges[i]);
    }
    monitor_.Carried(ledger_.CarriedUsage());
    return true;
}

void Charger::resolve() {
    auto pause = kFirstResendPause;
    while (true) {
        Unresolved batch;
        {
            std::unique_lock guard(lock_);
            unresolvedChanged_.wait(guard, [this] { return ending_ || !unresolved_.empty(); });
            if (ending_) return;
            batch = std::move(unresolved_.front());
            unresolved_.pop_front();
            ++resolving_;
        }
        bool done = true;
        if (secondsSinceEpoch() - batch.sentAt >=
            std::chrono::duration_cast<std::chrono::seconds>(kResolvableFor).count()) {
            giveUp(batch, Error("no answer came before the charge's identity expired in the "
                                "store: it may have been charged"));
        } else if (!ledger_.Closed()) {
            const std::vector<repository::UsageCharge> charges = chargesOf(batch.orders);
            done = conclude(batch,
                            vless_->ChargeBatch(batch.id, charges, repository::Sending::kAgain));
        }
        std::unique_lock guard(lock_);
        --resolving_;
        if (done) {
            pause = kFirstResendPause;
        } else {
            unresolved_.push_back(std::move(batch));
            // Not a busy loop while the store stays away; an end cuts the pause short.
            unresolvedChanged_.wait_for(guard, pause, [this] { return ending_; });
            pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestResendPause);
        }
        unresolvedChanged_.notify_all();
    }
}

void Charger::giveUp(const Unresolved& batch, const Error& why) {
    for (const ChargeOrder& order : batch.orders) {
        logger_->Error("unsettled usage", Text("uuid", order.usage.uuid),
                       Float("usage", order.usage.usage), Err(why));
        ledger_.Settle(order.usage.id);
        monitor_.Charged(Monitor::Charge::kMaybeApplied, order.usage.usage, &why);
    }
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
