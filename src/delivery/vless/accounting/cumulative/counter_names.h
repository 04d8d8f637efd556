#pragma once

#include <optional>
#include <string>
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

// The query pattern that selects the counters of this daemon's users (the e-mails that end in
// "@" + identifier), in one walk of the proxy's counters. The pattern is a substring to the proxy,
// so the answer may hold other counters too; ParseUserCounter sorts them out.
std::string UserCounterPattern(std::string_view identifier);

}  // namespace skerro::delivery::vless
