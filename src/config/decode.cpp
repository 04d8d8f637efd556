/*
 * Converts a loosely typed Value into text, a boolean or a list of text, choosing the rule by the
 * kind the value holds. DecodeText is the base: DecodeTextList sends its items and lone scalars
 * through it, so both spell numbers and booleans alike. A failure carries only its reason, built
 * by wrongKind for a kind that does not fit or around the quoted text when a boolean cannot be
 * read.
 */
#include "config/decode.h"

#include <array>
#include <string_view>

#include "common/float_text.h"

namespace skerro::config {
namespace {

std::unexpected<Error> wrongKind(const char* expected, const Value& value) {
    return Fail(std::string("expected ") + expected + ", got " + value.KindName());
}

// The text between double quotes, with quotes, backslashes and control bytes escaped, so that a
// value cannot break the one-line-per-failure form of the report.
std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test
        // below; the cast keeps UTF-8 text unescaped.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            // Two hex digits, high half first: byte 0x1b becomes \x1b.
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The overloads decide which kinds count as text: DecodeText tests at compile time whether a kind
// can be passed here, and one that cannot ends in wrongKind.
struct ScalarText {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(bool flag) const { return flag ? "1" : "0"; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(const Value::BigInteger& number) const { return number.decimal; }
    std::string operator()(double number) const { return FormatFloat(number); }
};

}  // namespace

Result<std::string> DecodeText(const Value& value) {
    return std::visit(
        [&value]<typename T>(const T& held) -> Result<std::string> {
            if constexpr (std::is_invocable_v<ScalarText, const T&>) {
                return ScalarText{}(held);
            } else {
                return wrongKind("text", value);
            }
        },
        value.data);
}

Result<bool> DecodeBool(const Value& value) {
    if (const bool* flag = std::get_if<bool>(&value.data)) return *flag;
    if (const auto* number = std::get_if<std::int64_t>(&value.data)) return *number != 0;
    // Zero is never out of the 64-bit range.
    if (std::holds_alternative<Value::BigInteger>(value.data)) return true;
    // Any fraction counts as true: 0.5 is true, 0.0 and -0.0 are false.
    if (const double* number = std::get_if<double>(&value.data)) return *number != 0;
    if (const auto* text = std::get_if<std::string>(&value.data)) {
        static constexpr std::array<std::string_view, 6> kTrue = {"1",    "t",    "T",
                                                                  "TRUE", "true", "True"};
        static constexpr std::array<std::string_view, 7> kFalse = {"",      "0",     "f",    "F",
                                                                   "FALSE", "false", "False"};
        for (std::string_view accepted : kTrue) {
            if (*text == accepted) return true;
        }
        for (std::string_view accepted : kFalse) {
            if (*text == accepted) return false;
        }
        // The match is exact, so "yes", "tRUE" and " true" with its leading space all fail here.
        return Fail("cannot parse " + quoted(*text) + " as a boolean");
    }
    return wrongKind("a boolean", value);
}

Result<std::vector<std::string>> DecodeTextList(const Value& value) {
    std::vector<std::string> items;
    if (const auto* text = std::get_if<std::string>(&value.data)) {
        // Without this return, the split below would make one empty item out of an empty text.
        if (text->empty()) return items;
        std::string_view rest = *text;
        // Pieces are neither trimmed nor dropped: "a, b" gives "a" and " b", and "a,,b" has an
        // empty item in the middle.
        for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
            items.emplace_back(rest.substr(0, comma));
            rest.remove_prefix(comma + 1);
        }
        // The piece after the last comma, or the whole text when it has none; "a," therefore ends
        // with an empty item.
        items.emplace_back(rest);
        return items;
    }
    if (const auto* list = std::get_if<Value::List>(&value.data)) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            // An empty item ("- " in YAML) is the empty text, as a null setting is.
            if ((*list)[i].IsNull()) {
                items.emplace_back();
                continue;
            }
            auto item = DecodeText((*list)[i]);
            // The index counts from zero, and the first bad item ends the decoding, so later ones
            // go unreported.
            if (!item) return Fail("item " + std::to_string(i) + " " + item.error().message);
            items.push_back(std::move(*item));
        }
        return items;
    }
    if (const auto* map = value.AsMap()) {
        if (map->empty()) return items;
        return wrongKind("a list of text", value);
    }
    if (!value.IsNull()) {
        // What is left is a lone number or boolean.
        SKERRO_ASSIGN_OR_RETURN(std::string one, DecodeText(value));
        items.push_back(std::move(one));
        return items;
    }
    // Null ends here; Decoder settles a null setting itself before it calls a decode function.
    return wrongKind("a list of text", value);
}

}  // namespace skerro::config
