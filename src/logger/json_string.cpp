/*
 * Quotes text for JSON while letting valid UTF-8 through. appendEscaped copies each run of plain
 * ASCII in one append, then deals with the byte that stopped the run, asking ValidUtf8Length about
 * bytes from 0x80 up. Lengths come from the view, so a zero byte is escaped like other control
 * bytes and does not end the text.
 */
#include "logger/json_string.h"

namespace skerro::logger {
// The lead byte fixes both the length and the range of the second byte. The text must not be
// empty, because the lead is read without a size test.
std::size_t ValidUtf8Length(std::string_view text) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto continuation = [&](std::size_t i, unsigned char low, unsigned char high) {
        // The size test comes first, so a sequence cut off by the end of the text fails without
        // reading past it.
        return i < text.size() && at(i) >= low && at(i) <= high;
    };
    unsigned char lead = at(0);
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII; like a stray continuation byte, they
    // end at the final return 0.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned char low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
        unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) &&
                       continuation(3, 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

namespace {

bool needsNoEscape(unsigned char byte) {
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && needsNoEscape(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;

        auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else if (std::size_t length = ValidUtf8Length(text.substr(i)); length > 0) {
                    out.append(text.data() + i, length);
                    i += length;
                    // Goes straight back to the while loop, since i is already past the sequence
                    // and the ++i below would skip a byte.
                    continue;
                } else {
                    out += "\\ufffd";
                }
        }
        ++i;
    }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    appendEscaped(out, text);
    out += '"';
}

}  // namespace skerro::logger
