#include "common/duration.h"

#include <array>
#include <cstdint>
#include <string>

namespace skerro {
namespace {

struct Unit {
    std::string_view name;
    std::uint64_t nanoseconds;
};

// Longer names first, so that "ms" is not read as "m" followed by "s".
constexpr std::array<Unit, 8> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign U+00B5
    {"\xCE\xBCs", 1'000},  // Greek small letter mu U+03BC
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

// The units a reason names, where a unit is missing or unknown.
constexpr std::string_view kUnitNames = "ns, us, \xC2\xB5s, ms, s, m, h";

std::unexpected<Error> invalid(std::string_view text, std::string_view why) {
    return Fail("invalid duration \"" + std::string(text) + "\": " + std::string(why));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A letter, or a byte of a character beyond ASCII (as the micro sign is).
bool isUnitByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
}

std::unexpected<Error> unknownUnit(std::string_view text, std::string_view unit) {
    return invalid(text, "unknown unit \"" + std::string(unit) +
                             "\" (units: " + std::string(kUnitNames) + ")");
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest == "0") return std::chrono::nanoseconds(0);
    if (rest.empty()) return invalid(text, "no number");

    std::uint64_t total = 0;
    while (!rest.empty()) {
        // The whole part, then the fraction as digits over a power of ten. Fraction digits past
        // what 64 bits hold are below a nanosecond for every unit and are dropped.
        std::uint64_t whole = 0;
        bool sawDigits = false;
        while (!rest.empty() && isDigit(rest.front())) {
            sawDigits = true;
            unsigned digit = static_cast<unsigned>(rest.front() - '0');
            if (whole > (kLimit - digit) / 10) return invalid(text, "out of range");
            whole = whole * 10 + digit;
            rest.remove_prefix(1);
        }
        std::uint64_t fraction = 0;
        std::uint64_t scale = 1;
        if (!rest.empty() && rest.front() == '.') {
            rest.remove_prefix(1);
            while (!rest.empty() && isDigit(rest.front())) {
                sawDigits = true;
                if (scale <= UINT64_MAX / 10 / 10) {
                    fraction = fraction * 10 + static_cast<unsigned>(rest.front() - '0');
                    scale *= 10;
                }
                rest.remove_prefix(1);
            }
        }
        if (!sawDigits) return invalid(text, "expected a number");
        const std::string_view unitText = rest;

        const Unit* unit = nullptr;
        for (const Unit& candidate : kUnits) {
            if (rest.starts_with(candidate.name)) {
                unit = &candidate;
                break;
            }
        }
        if (unit == nullptr) {
            std::size_t end = 0;
            while (end < rest.size() && !isDigit(rest[end]) && rest[end] != '.') ++end;
            if (end == 0) {
                return invalid(text, "missing unit (units: " + std::string(kUnitNames) + ")");
            }
            return unknownUnit(text, rest.substr(0, end));
        }
        rest.remove_prefix(unit->name.size());
        // A unit's name that goes on in letters ("min", "mss") is no unit, though it begins
        // with one: the whole word is named, not the number that should have followed.
        if (!rest.empty() && isUnitByte(rest.front())) {
            std::size_t end = unit->name.size();
            while (end < unitText.size() && isUnitByte(unitText[end])) ++end;
            return unknownUnit(text, unitText.substr(0, end));
        }

        if (whole > kLimit / unit->nanoseconds) return invalid(text, "out of range");
        std::uint64_t value = whole * unit->nanoseconds;
        if (fraction > 0) {
            // Below one unit, so the product stays far inside a double's exact range.
            auto part = static_cast<std::uint64_t>(
                static_cast<double>(fraction) *
                (static_cast<double>(unit->nanoseconds) / static_cast<double>(scale)));
            value += part;
            if (value > kLimit) return invalid(text, "out of range");
        }
        if (value > kLimit - total) return invalid(text, "out of range");
        total += value;
    }
    if (!negative && total == kLimit) return invalid(text, "out of range");
    auto signedTotal =
        negative ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
    return std::chrono::nanoseconds(signedTotal);
}

}  // namespace skerro
