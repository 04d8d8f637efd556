/*
 * Builds the substring query for one daemon's user counters and parses the names that come back.
 * The query can match more than it should, so the parser takes each name apart from both ends and
 * accepts it only when every piece fits.
 */
#include "delivery/vless/accounting/cumulative/counter_names.h"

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
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<UserCounter> ParseUserCounter(std::string_view name, std::string_view identifier) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    // Once cut, the prefix cannot lend its ">>>" to the traffic marker: "user>>>traffic>>>uplink"
    // comes down to "traffic>>>" and is turned away below.
    name.remove_prefix(kPrefix.size());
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
    name.remove_suffix(kTraffic.size());
    // What is left is the e-mail: the UUID, "@", the identifier.
    if (name.size() != kUuidLength + 1 + identifier.size() || name[kUuidLength] != '@' ||
        name.substr(kUuidLength + 1) != identifier) {
        return std::nullopt;
    }
    counter.uuid = name.substr(0, kUuidLength);
    // Checked last, since length and "@" alone would let any 36 characters through as a UUID.
    if (!isUuid(counter.uuid)) return std::nullopt;
    return counter;
}

std::string UserCounterPattern(std::string_view identifier) {
    // "n1" gives "@n1>>>traffic>>>": the "@" keeps out an identifier such as "an1", the marker one
    // such as "n10".
    return "@" + std::string(identifier) + std::string(kTraffic);
}

}  // namespace skerro::delivery::vless
