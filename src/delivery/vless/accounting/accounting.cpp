/*
 * Runs accounting cycles on a thread of its own, one per tick, or by hand on a caller's thread.
 * The loop sleeps on a condition variable that a stop request wakes; on its way out it lets the
 * reading finish and raises done_, which Stop awaits until its deadline before it abandons the
 * rest.
 */
#include "delivery/vless/accounting/accounting.h"

#include <malloc.h>

namespace skerro::delivery::vless {

void Accounting::Start() {
    std::lock_guard guard(lock_);
    // Assigning over a running jthread would join it while lock_ is held, the lock that the loop
    // needs to end.
    if (stopped_ || loop_.joinable()) return;
    loop_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void Accounting::run(std::stop_token stop) {
    beginOnce();
    Ticker ticker(Clock::now(), period_);
    while (waitForTick(ticker, stop)) RunCycle();
    // Called without lock_, so that Abandon can get through while this last try is still under
    // way.
    reading_->Finish();
    std::lock_guard guard(lock_);
    done_ = true;
    changed_.notify_all();
}

bool Accounting::waitForTick(Ticker& ticker, const std::stop_token& stop) {
    std::unique_lock guard(lock_);
    // A predicate that is never true makes a spurious wake-up go back to waiting: only the due
    // time or a stop ends it.
    const auto never = [] { return false; };
    if (ticker.NextDue() == Clock::time_point::max()) {
        changed_.wait(guard, stop, never);
    } else {
        changed_.wait_until(guard, stop, ticker.NextDue(), never);
    }
    if (stop.stop_requested()) return false;
    if (const std::int64_t dropped = ticker.Take(Clock::now()); dropped > 0) {
        monitor_.TicksSkipped(static_cast<std::uint64_t>(dropped));
    }
    return true;
}

void Accounting::RunCycle() {
    beginOnce();
    const Clock::time_point start = Clock::now();
    monitor_.CycleStarted();
    reading_->RunCycle();
    monitor_.CycleEnded(Clock::now() - start);
    // The cycle's copy of the active set and its calls in flight leave free pages amid the heap,
    // which the allocator keeps until told: they go back to the system between cycles.
    ::malloc_trim(0);
}

void Accounting::Stop(Clock::time_point deadline) {
    monitor_.Stopping();
    reading_->EndReads();
    {
        std::unique_lock guard(lock_);
        stopped_ = true;
        if (loop_.joinable()) {
            loop_.request_stop();
            // The wait lets go of lock_, without which run could not set done_.
            changed_.wait_until(guard, deadline, [this] { return done_; });
        }
    }
    Abandon();
}

void Accounting::Abandon() {
    reading_->EndReads();
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        loop_.request_stop();
    }
    reading_->Abandon();
}

void Accounting::End() {
    loop_.request_stop();
    // The thread may outlast Stop's deadline; this join has no time limit.
    if (loop_.joinable()) loop_.join();
}

}  // namespace skerro::delivery::vless
