#pragma once

#include <cstdint>

namespace skerro::delivery::vless {

// The traffic of a user's two counters in mebibytes: the byte counts added, then divided by 1024
// twice. The sum is the true one, also where it leaves the range of a 64-bit integer: 128 bits
// hold it.
inline double UsageInMebibytes(std::int64_t uplink, std::int64_t downlink) {
    __extension__ using Wide = __int128;
    return static_cast<double>(static_cast<Wide>(uplink) + downlink) / 1024 / 1024;
}

// One counter's bytes in mebibytes, for a user's usage entered counter by counter: the sum of
// its two is UsageInMebibytes of the pair, exactly while each count is below 2^53 bytes.
inline double UsageInMebibytes(std::int64_t bytes) { return UsageInMebibytes(bytes, 0); }

}  // namespace skerro::delivery::vless
