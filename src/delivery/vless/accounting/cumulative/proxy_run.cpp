#include "delivery/vless/accounting/cumulative/proxy_run.h"

namespace skerro::delivery::vless {

ProxyRun::Seen ProxyRun::See(std::uint32_t uptimeSeconds, WallClock::time_point wall,
                             SteadyClock::time_point steady) {
    const auto uptime = static_cast<std::int64_t>(uptimeSeconds);
    bool restarted = false;
    std::int64_t start = 0;
    if (last_) {
        const std::int64_t elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(steady - last_->at).count();
        // The same run has counted on since: an uptime short of that began anew.
        restarted = uptime + kPace.count() < last_->uptime + elapsed;
        start = last_->start;
    }
    if (!last_ || restarted) {
        start = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count() -
                uptime;
    }
    last_ = Reading{start, uptime, steady};
    return {start, restarted};
}

}  // namespace skerro::delivery::vless
