/*
 * Escapes byte by byte, so a UTF-8 character of two bytes comes out as two \x escapes.
 */
#include "repository/quote.h"

namespace skerro::repository {

std::string Quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string quoted = "\"";
    for (char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and kHex[byte >> 4] would
        // read outside the digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            quoted += c;
        } else {
            quoted += "\\x";
            quoted += kHex[byte >> 4];
            quoted += kHex[byte & 0xf];
        }
    }
    quoted += '"';
    return quoted;
}

}  // namespace skerro::repository
