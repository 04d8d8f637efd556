/*
 * Converts between the 36-character text of a UUID and its 16 bytes. Both directions walk the text
 * positions in the same order, step over the four dashes and count the other positions as nibbles,
 * so a text that packs comes back unchanged.
 */
#include "repository/packed_uuid.h"

namespace skerro::repository {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isDash(std::size_t at) { return at == 8 || at == 13 || at == 18 || at == 23; }

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<PackedUuid> PackUuid(std::string_view text) {
    // With 36 characters, four of them dashes, 32 digits remain, so nibble / 2 stays within the 16
    // bytes.
    if (text.size() != kUuidLength) return std::nullopt;
    PackedUuid uuid{};
    std::size_t nibble = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (isDash(at)) {
            if (text[at] != '-') return std::nullopt;
            continue;
        }
        const int value = digitValue(text[at]);
        if (value < 0) return std::nullopt;
        // The high half comes first: "a7" makes the byte 0xA0, then 0xA7, which relies on the
        // bytes starting at zero.
        uuid[nibble / 2] =
            static_cast<std::uint8_t>(uuid[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return uuid;
}

UuidText UnpackUuid(const PackedUuid& uuid) {
    UuidText out;
    std::size_t nibble = 0;
    for (std::size_t at = 0; at < kUuidLength; ++at) {
        if (isDash(at)) {
            out.text[at] = '-';
            continue;
        }
        const std::uint8_t byte = uuid[nibble / 2];
        out.text[at] = kHexDigits[nibble % 2 == 0 ? byte >> 4 : byte & 0xF];
        ++nibble;
    }
    return out;
}

}  // namespace skerro::repository
