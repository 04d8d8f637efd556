// JSON string escaping: the output always parses as one JSON string and decodes to the input,
// with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "logger/json_string.h"

namespace {

void appendUtf8(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// A strict reader of one JSON string (RFC 8259), quotes included; nothing when it is not one.
std::optional<std::string> decodeJsonString(std::string_view json) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
    json = json.substr(1, json.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < json.size(); ++i) {
        auto byte = static_cast<unsigned char>(json[i]);
        if (byte < 0x20 || byte == '"') return std::nullopt;
        if (byte != '\\') {
            std::size_t length = skerro::logger::ValidUtf8Length(json.substr(i));
            if (length == 0) return std::nullopt;  // raw invalid UTF-8 is not JSON
            out.append(json.substr(i, length));
            i += length - 1;
            continue;
        }
        if (++i == json.size()) return std::nullopt;
        switch (json[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (i + 4 >= json.size()) return std::nullopt;
                std::uint32_t point = 0;
                for (int k = 1; k <= 4; ++k) {
                    char c = json[i + k];
                    point <<= 4;
                    if (c >= '0' && c <= '9')
                        point |= c - '0';
                    else if (c >= 'a' && c <= 'f')
                        point |= c - 'a' + 10;
                    else if (c >= 'A' && c <= 'F')
                        point |= c - 'A' + 10;
                    else
                        return std::nullopt;
                }
                if (point >= 0xD800 && point <= 0xDFFF) return std::nullopt;  // never written
                appendUtf8(out, point);
                i += 4;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

// The input with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string withReplacements(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = skerro::logger::ValidUtf8Length(text.substr(i));
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string json;
    skerro::logger::AppendJsonString(json, text);
    std::optional<std::string> decoded = decodeJsonString(json);
    if (!decoded || *decoded != withReplacements(text)) std::abort();
    return 0;
}
