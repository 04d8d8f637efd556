#pragma once

#include <chrono>

namespace skerro::delivery::vless {

// A periodic ticker that keeps its phase: ticks fall due at start + k * period (k = 1, 2, ...).
// When work between two waits runs past one or more ticks, the first of them is still pending
// and the wait returns at once; the others are dropped.
class Ticker {
public:
    using Clock = std::chrono::steady_clock;

    Ticker(Clock::time_point start, Clock::duration period)
        : start_(start), period_(period), next_(start + period) {}

    // When the next tick falls due.
    Clock::time_point NextDue() const { return next_; }

    // Takes the pending tick at `now` (at or after NextDue()): the next one falls due at the
    // first phase point after `now`.
    void Take(Clock::time_point now) { next_ = start_ + ((now - start_) / period_ + 1) * period_; }

    // Sleeps until the next tick falls due and takes it.
    void Wait();

private:
    Clock::time_point start_;
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace skerro::delivery::vless
