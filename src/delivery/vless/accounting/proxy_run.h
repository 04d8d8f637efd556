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
// first read stands while the run is the same. Each run seen is named by a token of its own (the
// daemon's `tokens` and a count), which names the run seen to end before it too, so that the
// store takes a run this daemon saw begin for a new one. Not thread-safe: fed by the accounting
// alone.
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

    ProxyRun(std::string boot, std::string tokens)
        : boot_(std::move(boot)), tokens_(std::move(tokens)) {}

    // The run that the proxy's figures `stats`, read at `now`, belong to.
    Seen See(const xray::app::stats::command::SysStatsResponse& stats, Clocks now);
    // The run seen last is over (its counters are gone): the next reading is of a new one.
    void Ended();

private:
    // A new run, after the one seen last.
    void begin(Seen& seen, std::int64_t wallStart);

    std::string boot_;
    std::string tokens_;
    std::uint64_t runs_ = 0;
    std::string ended_;  // the token of the run that ended, for the next one
    std::optional<Seen> last_;
};

}  // namespace skerro::delivery::vless
