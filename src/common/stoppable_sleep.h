#pragma once

#include <chrono>
#include <stop_token>

namespace skerro {

// Sleeps until `until`, or less when `stop` is requested meanwhile; false when it was. A point
// at the clock's end sleeps until the stop.
bool SleepUntil(std::chrono::steady_clock::time_point until, const std::stop_token& stop);

// SleepUntil, `wait` from now.
bool SleepFor(std::chrono::nanoseconds wait, const std::stop_token& stop);

}  // namespace skerro
