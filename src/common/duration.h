#pragma once

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace skerro {

// Parses a duration text: an optional sign, then one or more decimal numbers (a fraction
// allowed), each followed by its unit (ns, us, µs with the micro sign or the Greek mu, ms, s, m,
// h), adding up, as in "1h30m" or "-1.5s"; "0" alone needs no unit. Refuses anything else and
// any total beyond the range of a signed 64-bit count of nanoseconds; a reason for a missing or
// unknown unit ("5min") names the units there are.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace skerro
