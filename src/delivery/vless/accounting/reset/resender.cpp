/*
 * Holds batches whose charges are not yet settled and has one thread send them to the store again.
 * Keep works out a deadline for each batch and queues it. The thread takes batches from the front,
 * and puts one back at the end when the store's answer does not settle it. The queue, the count of
 * batches in hand and the count last told to the monitor are shared under one lock, which is not
 * held during calls to the store.
 */
#include "delivery/vless/accounting/reset/resender.h"

#include <algorithm>
#include <chrono>

#include "repository/reset/charge_identity.h"
#include "common/stoppable_sleep.h"

namespace skerro::delivery::vless {
namespace {

// A batch is sent again for as long as the store surely keeps its mark, with a margin for the
// time between the first send and the store's applying it.
constexpr auto kResolvableFor = repository::kChargeMarkerLifetime - std::chrono::hours(1);
// The pauses between sendings of a batch whose answer does not come.
constexpr auto kFirstResendPause = std::chrono::milliseconds(200);
constexpr auto kLongestResendPause = std::chrono::seconds(5);

Error expired() {
    return Error(
        "no answer came before the charge's identity expired in the store: it may have been "
        "charged");
}

}  // namespace

Resender::Resender(std::shared_ptr<logger::Logger> logger,
                   std::shared_ptr<repository::UsageCharges> store,
                   Ledger& ledger, Settlement& settlement, Monitor& monitor)
    : logger_(std::move(logger)),
      store_(std::move(store)),
      ledger_(ledger),
      settlement_(settlement),
      monitor_(monitor),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

void Resender::Keep(SentCharges batch, Why why) {
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point resolvableUntil = now + kResolvableFor;
    if (batch.sentHere) {
        resolvableUntil = *batch.sentHere + kResolvableFor;
    } else {
        // Only wall time survives a restart, so the age of a batch from an earlier run comes from
        // its send time in seconds.
        const std::chrono::seconds age(SecondsSinceEpoch() - batch.sentAt);
        if (age.count() < 0) {
            return settlement_.GiveUp(
                batch, Error("the batch was sent at a time still ahead of the clock (the clock "
                             "was set back): its identity may have expired in the store, and it "
                             "may have been charged"));
        }
        // A batch sent 600 s ago gets a deadline 600 s earlier than one sent now; from here on the
        // steady clock alone decides.
        resolvableUntil -= age;
    }
    if (now >= resolvableUntil) return settlement_.GiveUp(batch, expired());
    logger_->Info(why == Why::kNoAnswer ? "sending charges again" : "charges wait for a replica",
                  logger::Text("batch", batch.id),
                  logger::Integer("users", static_cast<std::int64_t>(batch.orders.size())));
    std::lock_guard guard(lock_);
    unresolved_.push_back({std::move(batch), why, resolvableUntil});
    tellAwaitingReplica();
    changed_.notify_all();
}

void Resender::WaitResolved() {
    std::unique_lock guard(lock_);
    // The queue is empty while its last batch is being sent, so the count of batches in hand must
    // be zero too.
    changed_.wait(guard, thread_.get_stop_token(),
                  [this] { return unresolved_.empty() && resending_ == 0; });
}

void Resender::run(std::stop_token stop) {
    auto pause = kFirstResendPause;
    while (true) {
        Unresolved unresolved;
        {
            std::unique_lock guard(lock_);
            // The wait returns the predicate's value, so after a stop the thread ends only once
            // the queue is empty.
            if (!changed_.wait(guard, stop, [this] { return !unresolved_.empty(); })) return;
            unresolved = std::move(unresolved_.front());
            unresolved_.pop_front();
            ++resending_;
        }
        const bool done = resend(unresolved);
        std::unique_lock guard(lock_);
        --resending_;
        if (done) {
            pause = kFirstResendPause;
        } else {
            // Going to the back lets the other batches have their turn before this one is tried
            // again.
            unresolved_.push_back(std::move(unresolved));
            // Not a busy loop while the store stays away; an end cuts the pause short.
            guard.unlock();
            SleepFor(pause, stop);
            guard.lock();
            // The pause is shared by all batches: 200, 400, 800, 1600, 3200, then 5000 ms, until
            // one is done and it starts over.
            pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestResendPause);
        }
        tellAwaitingReplica();
        changed_.notify_all();
    }
}

bool Resender::resend(Unresolved& unresolved) {
    const SentCharges& batch = unresolved.batch;
    if (std::chrono::steady_clock::now() >= unresolved.resolvableUntil) {
        settlement_.GiveUp(batch, expired());
        return true;
    }
    // With the ledger closed nothing more is sent: the batch leaves the queue, and is neither
    // settled nor given up here.
    if (ledger_.Closed()) return true;
    switch (settlement_.Conclude(batch, store_->ChargeBatch(batch.id, ChargesOf(batch.orders),
                                                            repository::Sending::kAgain))) {
        case Settlement::Concluded::kSettled:
            return true;
        case Settlement::Concluded::kUnknown:
            // The reason can change from one sending to the next, and the monitor's count follows
            // the latest.
            unresolved.why = Why::kNoAnswer;
            return false;
        case Settlement::Concluded::kAwaitingReplica:
            unresolved.why = Why::kNoReplica;
            return false;
    }
    return false;
}

void Resender::tellAwaitingReplica() {
    std::size_t awaiting = 0;
    for (const Unresolved& unresolved : unresolved_) awaiting += unresolved.why == Why::kNoReplica;
    // The monitor is told only when the number changes, not after every sending.
    if (awaiting == awaitingReplica_) return;
    awaitingReplica_ = awaiting;
    monitor_.AwaitingReplica(awaiting);
}

}  // namespace skerro::delivery::vless
