/*
 * Matches each stats answer to a run by its start and figures, and gives every new run a token
 * linked to the run before it.
 */
#include "delivery/vless/accounting/proxy_run.h"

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
        // Copies the whole identity, so the token and the link stay the same throughout a run.
        seen.run = last_->run;
    } else {
        seen.restarted = last_.has_value();
        begin(seen, std::chrono::duration_cast<std::chrono::seconds>(now.wall.time_since_epoch())
                            .count() -
                        uptime);
    }
    last_ = seen;
    return seen;
}

// Must run before See replaces last_, which still holds the run before. With tokens_ "T", the
// first run is "T/1" with an empty after, and the next is "T/2" after "T/1".
void ProxyRun::begin(Seen& seen, std::int64_t wallStart) {
    seen.run.wallStart = wallStart;
    seen.run.token = tokens_ + "/" + std::to_string(++runs_);
    seen.run.after = last_ ? last_->run.token : std::exchange(ended_, {});
}

// Keeps the token for begin, which uses it up once; a second call in a row leaves it as it is.
void ProxyRun::Ended() {
    if (last_) ended_ = last_->run.token;
    last_.reset();
}

}  // namespace skerro::delivery::vless
