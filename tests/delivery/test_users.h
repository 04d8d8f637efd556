#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/vless/config.h"

// What the delivery tests share: numbered users, the settings they run with, and the log lines
// of one message.
namespace skerro::delivery::vless {

// Bytes in a mebibyte, the unit of the charges.
inline constexpr std::int64_t kMebibyte = 1'048'576;

// The user key of test user `n`: 32 hex digits.
inline std::string KeyOf(int n) {
    char key[33];
    std::snprintf(key, sizeof(key), "%032x", n);
    return key;
}

// The settings of a delivery to the inbound "vless-inbound" with the identifier "nuvlat".
inline std::shared_ptr<const Config> TestConfig() {
    return std::make_shared<Config>(Config{.Flow = "",
                                           .Inbound = "vless-inbound",
                                           .Endpoint = "",
                                           .Identifier = "nuvlat",
                                           .Encryption = "none"});
}

// The JSON log lines among `lines` whose message is `message`.
inline std::vector<std::string> WithMessage(const std::vector<std::string>& lines,
                                            std::string_view message) {
    std::vector<std::string> found;
    const std::string member = "\"msg\":\"" + std::string(message) + "\"";
    for (const std::string& line : lines) {
        if (line.find(member) != std::string::npos) found.push_back(line);
    }
    return found;
}

}  // namespace skerro::delivery::vless
