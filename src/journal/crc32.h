#pragma once

#include <cstdint>
#include <string_view>

namespace skerro::journal {

// The CRC-32 of `bytes` (the IEEE polynomial, reflected, as zlib and Ethernet compute it).
std::uint32_t Crc32(std::string_view bytes);

}  // namespace skerro::journal
