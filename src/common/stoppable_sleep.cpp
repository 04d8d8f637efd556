/*
 * Puts a thread to sleep on a condition variable until a deadline or a stop request; SleepFor only
 * computes the deadline and leaves the waiting to SleepUntil.
 */
#include "common/stoppable_sleep.h"

#include <condition_variable>
#include <mutex>

namespace skerro {

bool SleepUntil(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
    // A wait that only a stop ends early: nothing else notifies this condition.
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock guard(lock);
    const auto stopped = [&stop] { return stop.stop_requested(); };
    if (until == std::chrono::steady_clock::time_point::max()) {
        never.wait(guard, stop, stopped);
    } else {
        never.wait_until(guard, stop, until, stopped);
    }
    return !stop.stop_requested();
}

bool SleepFor(std::chrono::nanoseconds wait, const std::stop_token& stop) {
    const auto now = std::chrono::steady_clock::now();
    // Comparing with the room left before the clock's end keeps now + wait from overflowing; a
    // wait of nanoseconds::max() becomes a sleep until the stop.
    const auto until = wait >= std::chrono::steady_clock::time_point::max() - now
                           ? std::chrono::steady_clock::time_point::max()
                           : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    return SleepUntil(until, stop);
}

}  // namespace skerro
