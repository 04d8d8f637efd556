/*
 * Tells user traffic counters from other counters by cutting the name from both ends until only
 * the e-mail is left, then checking that against the identifier and the UUID's shape. The patterns
 * by digit only narrow a query; the parser has the last word on each name.
 */
#include "delivery/vless/accounting/counter_names.h"

#include <array>

namespace skerro::delivery::vless {
namespace {

constexpr std::string_view kPrefix = "user>>>";
constexpr std::string_view kTraffic = ">>>traffic>>>";
constexpr std::size_t kUuidLength = 36;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUuid(std::string_view text) {
    if (text.size() != kUuidLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The dashes follow groups of 8, 4, 4 and 4 digits: 8, then 8 + 1 + 4 = 13, then 18 and
        // 23, with 12 digits after.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<UserCounter> ParseUserCounter(std::string_view name, std::string_view identifier) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    // The uuid set below is a view into the caller's name, so the result must not outlive those
    // characters.
    UserCounter counter;
    if (name.ends_with("uplink")) {
        counter.uplink = true;
        name.remove_suffix(std::string_view("uplink").size());
    } else if (name.ends_with("downlink")) {
        name.remove_suffix(std::string_view("downlink").size());
    } else {
        return std::nullopt;
    }
    if (!name.ends_with(kTraffic)) return std::nullopt;
    // For the identifier "n1" exactly 36 + 1 + 2 = 39 characters must remain. The size is tested
    // first, which keeps the index and substr after it in range.
    name.remove_suffix(kTraffic.size());
    // What is left is the e-mail: the UUID, "@", the identifier.
    if (name.size() != kUuidLength + 1 + identifier.size() || name[kUuidLength] != '@' ||
        name.substr(kUuidLength + 1) != identifier) {
        return std::nullopt;
    }
    counter.uuid = name.substr(0, kUuidLength);
    if (!isUuid(counter.uuid)) return std::nullopt;
    return counter;
}

std::span<const std::string_view> UserCounterPatternsByDigit() {
    // Ten digits and six letters in two cases make 22. Static storage keeps the returned span
    // valid after the call.
    static constexpr std::array<std::string_view, 22> kPatterns = {
        "user>>>0", "user>>>1", "user>>>2", "user>>>3", "user>>>4", "user>>>5",
        "user>>>6", "user>>>7", "user>>>8", "user>>>9", "user>>>a", "user>>>b",
        "user>>>c", "user>>>d", "user>>>e", "user>>>f", "user>>>A", "user>>>B",
        "user>>>C", "user>>>D", "user>>>E", "user>>>F"};
    return kPatterns;
}

}  // namespace skerro::delivery::vless
