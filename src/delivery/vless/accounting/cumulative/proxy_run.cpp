/*
 * Works out which run a stats answer belongs to by comparing its start and figures with the
 * reading kept from the call before, then keeps the new one.
 */
#include "delivery/vless/accounting/cumulative/proxy_run.h"

#include <cstdlib>

namespace skerro::delivery::vless {

ProxyRun::Seen ProxyRun::See(const xray::app::stats::command::SysStatsResponse& stats,
                             Clocks now) {
    const auto uptime = static_cast<std::int64_t>(stats.uptime());
    const std::int64_t start =
        std::chrono::duration_cast<std::chrono::seconds>(now.boot).count() - uptime;
    Seen seen{.run = {.boot = boot_, .start = start, .wallStart = 0},
              .figures = {.numGc = stats.numgc(),
                          .totalAlloc = stats.totalalloc(),
                          .mallocs = stats.mallocs(),
                          .frees = stats.frees()},
              .restarted = false};
    const bool sameRun = last_ && std::llabs(start - last_->run.start) <= kPace.count() &&
                         seen.figures.NoneLowerThan(last_->figures);
    if (sameRun) {
        // The first start stands, so small steps cannot add up: with 1000 kept, 1002 can still
        // match, while 1003 begins a new run.
        seen.run = last_->run;
    } else {
        seen.run.wallStart =
            std::chrono::duration_cast<std::chrono::seconds>(now.wall.time_since_epoch()).count() -
            uptime;
        // Stays false when no reading is kept: the first time, and after Ended.
        seen.restarted = last_.has_value();
    }
    last_ = seen;
    return seen;
}

}  // namespace skerro::delivery::vless
