#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace skerro::delivery::vless {

// Which run of the proxy the counters belong to, told by the run's start: the node's wall clock
// less the proxy's uptime. A restarted proxy starts every counter again from zero.
//
// The start is read once per run: while the uptime keeps pace with the node's monotonic clock
// the run is the same, and the start first read stands, so that a step of the wall clock (a
// time sync) is never taken for a restart. Not thread-safe: fed by the accounting alone.
class ProxyRun {
public:
    using WallClock = std::chrono::system_clock;
    using SteadyClock = std::chrono::steady_clock;

    // How far the uptime may fall behind the monotonic clock for the same run: it comes in whole
    // seconds, read a moment apart.
    static constexpr std::chrono::seconds kPace{2};

    struct Seen {
        std::int64_t start = 0;  // seconds since the epoch
        bool restarted = false;  // a new run since the last reading
    };

    // The run that an uptime of `uptimeSeconds`, read at `wall` and `steady`, belongs to.
    Seen See(std::uint32_t uptimeSeconds, WallClock::time_point wall,
             SteadyClock::time_point steady);

private:
    struct Reading {
        std::int64_t start;
        std::int64_t uptime;
        SteadyClock::time_point at;
    };
    std::optional<Reading> last_;
};

}  // namespace skerro::delivery::vless
