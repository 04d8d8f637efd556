#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"
#include "delivery/vless/config.h"

namespace skerro::delivery::vless {

// How the accounting reads the proxy's traffic counters (vless.counters).
enum class CountersMode : std::uint8_t {
    kReset,       // each user's two counters, zeroed as they are read
    kCumulative,  // every user's counters at once, never zeroed; the store keeps what was charged
};

// The mode `config` asks for: "reset" (or empty) or "cumulative"; cumulative needs vless.node.
// Fails with the reason, naming the setting.
[[nodiscard]] inline Result<CountersMode> CountersModeOf(const Config& config) {
    if (config.Counters.empty() || config.Counters == "reset") return CountersMode::kReset;
    if (config.Counters != "cumulative") {
        return Fail("vless.counters must be \"reset\" or \"cumulative\", not \"" +
                    config.Counters + "\"");
    }
    if (config.Node.empty()) {
        return Fail(
            "vless.node must name this node when vless.counters is \"cumulative\": set VLESS_NODE "
            "in /etc/default/skerro, or vless.node in /etc/skerro/config");
    }
    return CountersMode::kCumulative;
}

// How long each proxy call of a cumulative cycle may take (vless.timeout): a positive duration;
// empty: without limit. Fails with the reason, naming the setting.
[[nodiscard]] inline Result<std::chrono::milliseconds> CallTimeoutOf(const Config& config) {
    if (config.Timeout.empty()) return std::chrono::milliseconds{};
    SKERRO_ASSIGN_OR_RETURN(const std::chrono::nanoseconds timeout, ParseDuration(config.Timeout));
    if (timeout.count() <= 0) {
        return Fail("vless.timeout must be a positive duration, not \"" + config.Timeout + "\"");
    }
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(timeout),
                    std::chrono::milliseconds(1));
}

}  // namespace skerro::delivery::vless
