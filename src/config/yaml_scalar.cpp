#include "config/yaml_scalar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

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

// The decimal digits of the number that `digits` write in `base` (8 or 16), without leading
// zeros. Several digits are taken at a time, as many as keep a limb's product within 64 bits.
std::string decimalDigits(std::string_view digits, int base) {
    constexpr std::uint32_t kLimb = 1'000'000'000;  // each limb holds nine decimal digits
    const int digitsPerStep = base == 16 ? 7 : 9;   // at most 2^28 per step
    std::vector<std::uint32_t> limbs{0};            // least significant first
    while (!digits.empty()) {
        const std::string_view step = digits.substr(0, digitsPerStep);
        digits.remove_prefix(step.size());
        std::uint32_t value = 0;
        std::from_chars(step.data(), step.data() + step.size(), value, base);
        std::uint64_t factor = 1;
        for (std::size_t i = 0; i < step.size(); ++i) factor *= static_cast<std::uint64_t>(base);
        std::uint64_t carry = value;
        for (std::uint32_t& limb : limbs) {
            const std::uint64_t product = limb * factor + carry;
            limb = static_cast<std::uint32_t>(product % kLimb);
            carry = product / kLimb;
        }
        for (; carry != 0; carry /= kLimb) {
            limbs.push_back(static_cast<std::uint32_t>(carry % kLimb));
        }
    }
    std::string text = std::to_string(limbs.back());
    for (auto limb = limbs.rbegin() + 1; limb != limbs.rend(); ++limb) {
        const std::string part = std::to_string(*limb);
        text.append(9 - part.size(), '0');
        text += part;
    }
    return text;
}

// An integer of the core schema: a 64-bit one where it fits, else its decimal digits.
Value integer(std::string_view digits, int base, bool negative) {
    if (auto number = parseInteger(digits, base, negative)) return *number;
    if (base != 10) return Value::BigInteger{decimalDigits(digits, base)};
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    return Value::BigInteger{(negative ? "-" : "") + std::string(digits)};
}

}  // namespace

Value ResolvePlainScalar(const std::string& text) {
    if (isOneOf(text, {"", "~", "null", "Null", "NULL"})) return Value::Null{};
    if (isOneOf(text, {"true", "True", "TRUE"})) return true;
    if (isOneOf(text, {"false", "False", "FALSE"})) return false;

    std::string_view view = text;
    if (view.starts_with("0o") && allDigits(view.substr(2), 8)) {
        return integer(view.substr(2), 8, false);
    }
    if (view.starts_with("0x") && allDigits(view.substr(2), 16)) {
        return integer(view.substr(2), 16, false);
    }
    std::string_view magnitude = withoutSign(view);
    if (allDigits(magnitude, 10)) return integer(magnitude, 10, view.front() == '-');
    if (isDecimalFloat(view)) return std::strtod(text.c_str(), nullptr);
    if (isOneOf(magnitude, {".inf", ".Inf", ".INF"})) {
        return view.front() == '-' ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();
    }
    if (isOneOf(view, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
    return text;
}

}  // namespace skerro::config
