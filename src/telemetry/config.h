#pragma once

#include <string>

namespace skerro::telemetry {

// Settings of what the daemon shows an operator (the "metrics" section).
struct Config {
    std::string Listen;  // host:port of the metrics server; empty: no server
};

}  // namespace skerro::telemetry
