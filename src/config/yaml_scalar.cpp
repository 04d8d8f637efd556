#include "config/yaml_scalar.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace skerro::config {
namespace {

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
    for (std::string_view choice : choices) {
        if (text == choice) return true;
    }
    return false;
}

bool allDigits(std::string_view text, int base) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                             : c >= '0' && c < '0' + base;
        if (!ok) return false;
    }
    return true;
}

std::string_view withoutSign(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    return text;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isDecimalFloat(std::string_view text) {
    text = withoutSign(text);
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    std::size_t integerDigits = digits();
    std::size_t fractionDigits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fractionDigits = digits();
    }
    if (integerDigits == 0 && fractionDigits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

std::optional<std::int64_t> parseInteger(std::string_view digits, int base, bool negative) {
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

Value ResolvePlainScalar(const std::string& text) {
    if (isOneOf(text, {"", "~", "null", "Null", "NULL"})) return Value::Null{};
    if (isOneOf(text, {"true", "True", "TRUE"})) return true;
    if (isOneOf(text, {"false", "False", "FALSE"})) return false;

    std::string_view view = text;
    if (view.starts_with("0o") && allDigits(view.substr(2), 8)) {
        if (auto number = parseInteger(view.substr(2), 8, false)) return *number;
        return text;
    }
    if (view.starts_with("0x") && allDigits(view.substr(2), 16)) {
        if (auto number = parseInteger(view.substr(2), 16, false)) return *number;
        return text;
    }
    std::string_view magnitude = withoutSign(view);
    if (allDigits(magnitude, 10)) {
        if (auto number = parseInteger(magnitude, 10, view.front() == '-')) return *number;
        // Too large for a 64-bit integer: kept as the nearest float, as other readers do.
        return std::strtod(text.c_str(), nullptr);
    }
    if (isDecimalFloat(view)) return std::strtod(text.c_str(), nullptr);
    if (isOneOf(magnitude, {".inf", ".Inf", ".INF"})) {
        return view.front() == '-' ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();
    }
    if (isOneOf(view, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
    return text;
}

}  // namespace skerro::config
