#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace skerro::repository {

// A dashed UUID in lower case (8-4-4-4-12 hexadecimal digits) as its 16 bytes: a tenth of what a
// text in a node of its own costs, for sets and tables of many users.
using PackedUuid = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kUuidLength = 36;

// The text of a packed UUID.
struct UuidText {
    char text[kUuidLength];
    std::string_view View() const { return {text, kUuidLength}; }
};

// The bytes of a dashed lower-case UUID; none for any other text (upper case among it).
std::optional<PackedUuid> PackUuid(std::string_view text);
UuidText UnpackUuid(const PackedUuid& uuid);

}  // namespace skerro::repository
