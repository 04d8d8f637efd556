/*
 * Defers calls on one background thread. Run either carries a call out on the thread of its caller
 * or queues it with a due time; the waiter loop sleeps until the earliest due time, takes out what
 * has fallen due and carries it out in queue order. Hold, Run and Release share the queue and the
 * settings under one lock, and Run and Release move a counter that wakes the loop.
 */
#include "tools/xray-standin/call_hold.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace skerro::standin {
namespace {

constexpr auto kForever = std::chrono::steady_clock::time_point::max();

}  // namespace

CallHold::CallHold() : waiter_([this](std::stop_token stop) { wait(std::move(stop)); }) {}

CallHold::~CallHold() {
    waiter_.request_stop();
    waiter_.join();
    // Each waiting call has a caller that must be answered, however late.
    for (Waiting& waiting : waiting_) waiting.call();
}

void CallHold::Hold(std::optional<std::chrono::milliseconds> each) {
    std::lock_guard guard(lock_);
    holding_ = true;
    each_ = each;
}

void CallHold::Release() {
    {
        std::lock_guard guard(lock_);
        holding_ = false;
        for (Waiting& waiting : waiting_) waiting.due = std::chrono::steady_clock::now();
        ++changes_;
    }
    changed_.notify_all();
}

void CallHold::Run(std::function<void()> call) {
    {
        std::unique_lock guard(lock_);
        // Behind calls still waiting, so that it does not overtake them.
        if (holding_ || !waiting_.empty()) {
            auto due = std::chrono::steady_clock::now();
            // With `each` at 200 ms, a call given at time t falls due at t + 200 ms. Without it
            // the due time is kForever, which only Release or the destructor cuts short.
            if (holding_) due = each_ ? due + *each_ : kForever;
            waiting_.push_back({due, std::move(call)});
            ++changes_;
            guard.unlock();
            changed_.notify_all();
            return;
        }
    }
    call();
}

void CallHold::wait(std::stop_token stop) {
    std::unique_lock guard(lock_);
    while (!stop.stop_requested()) {
        auto next = kForever;
        for (const Waiting& waiting : waiting_) next = std::min(next, waiting.due);
        auto now = std::chrono::steady_clock::now();
        if (next > now) {
            // Taken under the lock that guards the scan above, so a call queued or released after
            // it ends the wait, and the loop then looks for the earliest due time afresh.
            const std::uint64_t seen = changes_;
            auto changed = [&] { return changes_ != seen; };
            if (next == kForever) {
                changed_.wait(guard, stop, changed);
            } else {
                changed_.wait_until(guard, stop, next, changed);
            }
            continue;
        }
        std::vector<std::function<void()>> due;
        for (auto at = waiting_.begin(); at != waiting_.end();) {
            if (at->due <= now) {
                due.push_back(std::move(at->call));
                at = waiting_.erase(at);
            } else {
                ++at;
            }
        }
        // Carried out without the lock: a call may take long, and Run may be called meanwhile.
        guard.unlock();
        for (auto& call : due) call();
        guard.lock();
    }
}

}  // namespace skerro::standin
