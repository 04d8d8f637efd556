#pragma once

#include <chrono>
#include <cstdint>

namespace skerro::delivery::vless {

// A periodic ticker that keeps its phase: ticks fall due at start + k * period (k = 1, 2, ...).
// When work between two waits runs past one or more ticks, the first of them is still pending
// and is taken at once; the others are dropped. A tick past the clock's range never falls due.
// The waiting itself is the caller's.
class Ticker {
public:
    using Clock = std::chrono::steady_clock;

    Ticker(Clock::time_point start, Clock::duration period)
        : start_(start), period_(period), next_(due(nextIndex_)) {}

    // When the next tick falls due; Clock::time_point::max() for never.
    Clock::time_point NextDue() const { return next_; }

    // Takes the pending tick at `now` (at or after NextDue()): the next one falls due at the
    // first phase point after `now`. Returns how many others fell due meanwhile: they are
    // dropped.
    std::int64_t Take(Clock::time_point now) {
        const std::int64_t passed = (now - start_) / period_;  // the last phase point so far
        const std::int64_t dropped = passed > nextIndex_ ? passed - nextIndex_ : 0;
        nextIndex_ = passed + 1;
        next_ = due(nextIndex_);
        return dropped;
    }

private:
    // Tick number `k`, or never when it lies beyond the clock's range.
    Clock::time_point due(std::int64_t k) const {
        if (k > (Clock::time_point::max() - start_) / period_) return Clock::time_point::max();
        return start_ + k * period_;
    }

    Clock::time_point start_;
    Clock::duration period_;
    std::int64_t nextIndex_ = 1;
    Clock::time_point next_;
};

}  // namespace skerro::delivery::vless
