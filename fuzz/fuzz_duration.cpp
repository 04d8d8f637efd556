// Durations: the parser accepts exactly the grammar, and an accepted text means what it says.
//
// The oracle reads the same grammar independently and sums the value exactly in 128 bits. It
// demands: nothing outside the grammar is accepted; a grammatical text is accepted exactly when
// its value fits a signed 64-bit count of nanoseconds; an accepted value lies within one
// nanosecond per term of the exact sum (fractions below a nanosecond are cut).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"

namespace {

struct Exact {
    bool grammatical = false;
    bool negative = false;
    __int128 magnitude = 0;  // saturates at kSaturated
    int terms = 0;
};

constexpr __int128 kLimit = static_cast<__int128>(1) << 63;      // magnitude of the most negative
constexpr __int128 kSaturated = static_cast<__int128>(1) << 80;  // times any unit stays in range

std::optional<std::int64_t> unitOf(std::string_view& rest) {
    static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
        {"ns", 1},         {"us", 1000},         {"\xC2\xB5s", 1000},   {"\xCE\xBCs", 1000},
        {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
    };
    for (const auto& [name, size] : kUnits) {
        if (rest.starts_with(name)) {
            rest.remove_prefix(name.size());
            return size;
        }
    }
    return std::nullopt;
}

Exact readExactly(std::string_view text) {
    Exact exact;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        exact.negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text == "0") {
        exact.grammatical = true;
        return exact;
    }
    if (text.empty()) return exact;
    while (!text.empty()) {
        __int128 whole = 0;
        bool digits = false;
        while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
            digits = true;
            whole = std::min(whole * 10 + (text[0] - '0'), kSaturated);
            text.remove_prefix(1);
        }
        std::string fraction;
        if (!text.empty() && text[0] == '.') {
            text.remove_prefix(1);
            while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
                digits = true;
                fraction += text[0];
                text.remove_prefix(1);
            }
        }
        if (!digits) return exact;
        std::optional<std::int64_t> unit = unitOf(text);
        if (!unit) return exact;
        // The fraction in nanoseconds, cut below one nanosecond (18 digits are enough for hours).
        __int128 numerator = 0;
        __int128 denominator = 1;
        for (std::size_t i = 0; i < fraction.size() && i < 18; ++i) {
            numerator = numerator * 10 + (fraction[i] - '0');
            denominator *= 10;
        }
        __int128 value = std::min(whole * *unit + numerator * *unit / denominator, kSaturated);
        exact.magnitude = std::min(exact.magnitude + value, kSaturated);
        ++exact.terms;
    }
    exact.grammatical = true;
    return exact;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = skerro::ParseDuration(text);
    const Exact exact = readExactly(text);

    const __int128 room = exact.negative ? kLimit : kLimit - 1;
    const __int128 distance =
        exact.magnitude > room ? exact.magnitude - room : room - exact.magnitude;
    // Within a nanosecond per term of the bound, rounding may fall either way.
    const bool nearBound = distance <= exact.terms;
    if (!exact.grammatical && parsed) std::abort();
    if (exact.grammatical && !nearBound && parsed.has_value() != (exact.magnitude <= room)) {
        std::abort();
    }
    if (!parsed) return 0;

    const __int128 expected = exact.negative ? -exact.magnitude : exact.magnitude;
    __int128 difference = static_cast<__int128>(parsed->count()) - expected;
    if (difference < 0) difference = -difference;
    if (difference > exact.terms) std::abort();

    // The value written back as a plain count of nanoseconds reads the same.
    const std::string canonical = std::to_string(parsed->count()) + "ns";
    auto again = skerro::ParseDuration(canonical);
    if (!again || *again != *parsed) std::abort();
    return 0;
}
