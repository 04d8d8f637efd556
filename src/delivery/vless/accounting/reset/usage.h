#pragma once

#include <cstdint>

namespace skerro::delivery::vless {

// One counter's bytes in mebibytes: divided by 1024 twice, exact while the count is below 2^53
// bytes. A user's usage is entered counter by counter, so that its sum is the mebibytes of the
// two counters' bytes added.
inline double UsageInMebibytes(std::int64_t bytes) {
    return static_cast<double>(bytes) / 1024 / 1024;
}

}  // namespace skerro::delivery::vless
