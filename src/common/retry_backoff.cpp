#include "common/retry_backoff.h"

#include <algorithm>
#include <random>

namespace skerro {
namespace {

constexpr std::chrono::nanoseconds kMinBackoff = std::chrono::milliseconds(8);
constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::milliseconds(512);

}  // namespace

std::chrono::nanoseconds RetryBackoff(int attempt, std::uint64_t random) {
    // Past the cap the spread no longer matters; the shift stays far from overflow.
    const int shift = std::clamp(attempt, 0, 16);
    const auto spread = static_cast<std::uint64_t>(kMinBackoff.count()) << shift;
    const std::chrono::nanoseconds wait =
        kMinBackoff + std::chrono::nanoseconds(static_cast<std::int64_t>(random % spread));
    return std::min(wait, kMaxBackoff);
}

std::chrono::nanoseconds RetryBackoff(int attempt) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return RetryBackoff(attempt, generator());
}

}  // namespace skerro
