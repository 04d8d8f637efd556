#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "repository/cumulative/counter_charges.h"
#include "xray/app/stats/command/command.pb.h"

namespace skerro::delivery::vless {

// Which run of the proxy a reading belongs to, and whether it began since the reading before.
// A run is told by its start on the machine's boot clock (the clock less the proxy's uptime),
// which no time sync steps, so that a daemon started again after the wall clock was set still
// knows the run; and by the proxy's own figures that only grow within one run (NumGC,
// TotalAlloc, Mallocs, Frees), so that restarts a second or two apart are each seen. The start
// first read stands while the run is the same. Not thread-safe: fed by the accounting alone.
class ProxyRun {
public:
    // How far two readings of one run's start may lie apart: the uptime comes in whole seconds,
    // read a moment apart from the clock.
    static constexpr std::chrono::seconds kPace{2};

    struct Clocks {
        std::chrono::milliseconds boot;  // the boot clock
        std::chrono::system_clock::time_point wall;
    };
    struct Seen {
        repository::ProxyRunId run;
        repository::RunFigures figures;
        bool restarted = false;  // a new run since the reading before
    };

    explicit ProxyRun(std::string boot) : boot_(std::move(boot)) {}

    // The run that the proxy's figures `stats`, read at `now`, belong to.
    Seen See(const xray::app::stats::command::SysStatsResponse& stats, Clocks now);
    // The run seen last is over (its counters are gone): the next reading is of a new one.
    void Ended() { last_.reset(); }

private:
    std::string boot_;
    std::optional<Seen> last_;
};

}  // namespace skerro::delivery::vless
