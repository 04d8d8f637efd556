#include "config/yaml_stream.h"

namespace skerro::config {
namespace {

// The length of the well-formed UTF-8 sequence that starts `rest` with a byte of 0x80 or above,
// or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8Length(std::string_view rest) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    const auto continues = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < rest.size() && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0 a second byte below A0 would be overlong; after ED one above 9F a surrogate.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continues(1, low, high) && continues(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F past U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::optional<std::string> YamlStreamText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const char c = bytes[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const std::size_t length = utf8Length(bytes.substr(at));
            if (length == 0) return std::nullopt;
            text.append(bytes.substr(at, length));
            at += length;
            continue;
        }
        if (c == '\r') {
            text += '\n';
            at += bytes.substr(at).starts_with("\r\n") ? 2 : 1;
            continue;
        }
        if (byte < 0x20 && c != '\t' && c != '\n') return std::nullopt;
        text += c;
        ++at;
    }
    return text;
}

}  // namespace skerro::config
