#pragma once

#include <cstdint>

namespace skerro::delivery::vless {

// The traffic of one cycle in mebibytes: the two byte counts added as signed 64-bit integers
// (wrapping, never undefined), then divided by 1024 twice.
inline double UsageInMebibytes(std::int64_t uplink, std::int64_t downlink) {
    auto total = static_cast<std::int64_t>(static_cast<std::uint64_t>(uplink) +
                                           static_cast<std::uint64_t>(downlink));
    return static_cast<double>(total) / 1024 / 1024;
}

}  // namespace skerro::delivery::vless
