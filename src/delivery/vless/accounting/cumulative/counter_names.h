#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Query patterns that select the counters of this daemon's users (the e-mails that end in
// "@" + identifier) between them, each answered apart so that no one answer grows with all the
// users. With `lastDigits` 0 one pattern selects them all; with 1 or 2, each pattern selects the
// UUIDs that end in those digits, every hexadecimal digit in either case (22 or 484 patterns).
// The last digits, not the first: keys handed out in sequence share their first digits. A
// pattern is a substring to the proxy, so an answer may hold other counters too;
// ParseUserCounter sorts them out.
std::vector<std::string> UserCounterPatterns(std::string_view identifier, int lastDigits);

}  // namespace skerro::delivery::vless
