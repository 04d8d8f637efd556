#pragma once

#include <chrono>
#include <cstdint>

namespace skerro {

// The wait before further attempt `attempt` (1 for the second attempt in all): 8 ms plus
// `random` reduced below 8 ms * 2^attempt, at most 512 ms.
std::chrono::nanoseconds RetryBackoff(int attempt, std::uint64_t random);

// The same with a random value of the calling thread's own generator.
std::chrono::nanoseconds RetryBackoff(int attempt);

}  // namespace skerro
