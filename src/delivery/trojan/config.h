#pragma once

#include <string>

namespace skerro::delivery::trojan {

// Trojan settings; built and held with the rest of the configuration, read by nothing yet.
struct Config {
    std::string Endpoint;
};

}  // namespace skerro::delivery::trojan
