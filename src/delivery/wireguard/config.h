#pragma once

#include <string>
#include <vector>

namespace skerro::delivery::wireguard {

// WireGuard settings; built and held with the rest of the configuration, read by nothing yet.
struct Config {
    std::string Interface;
    std::vector<std::string> AllowedIPs;
};

}  // namespace skerro::delivery::wireguard
