#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace skerro::delivery::vless {

// One of a user's traffic counters, as its name tells it.
struct UserCounter {
    std::string_view uuid;  // the dashed UUID of the e-mail, as the name holds it
    bool uplink = false;    // else downlink
};

// The user counter that `name` is, when it is exactly "user>>>UUID@IDENTIFIER>>>traffic>>>uplink"
// or "...>>>downlink", with a UUID of 8-4-4-4-12 hexadecimal digits (either case) and this
// daemon's identifier; nothing for any other counter of the proxy (another daemon's users, an
// outbound whose tag holds "user>>>", a name cut short).
std::optional<UserCounter> ParseUserCounter(std::string_view name, std::string_view identifier);

// The query pattern that selects every user counter at once. A pattern is a substring to the
// proxy, so an answer may hold other counters too; ParseUserCounter sorts them out.
inline constexpr std::string_view kUserCounters = "user>>>";

// Query patterns that select the user counters between them, each answered apart so that no one
// answer grows with all the users: by the first digit of the UUID, every hexadecimal digit in
// either case.
std::span<const std::string_view> UserCounterPatternsByDigit();

}  // namespace skerro::delivery::vless
