/*
 * Gives the asynchronous Start calls blocking twins: WaitFor supplies a completion that fulfils a
 * promise, and the calling thread sleeps until it runs.
 */
#include "delivery/vless/proxy/proxy_api.h"

#include "delivery/vless/proxy/wait_for.h"

namespace skerro::delivery::vless {

namespace command = xray::app::proxyman::command;
namespace stats = xray::app::stats::command;

Status ProxyApi::AlterInbound(const command::AlterInboundRequest& request) {
    // `request` is copied into the started call, so the caller's message stays intact.
    return WaitFor<Status>([&](AlterDone done) { StartAlterInbound(request, std::move(done)); });
}

Result<stats::GetStatsResponse> ProxyApi::GetStats(const stats::GetStatsRequest& request) {
    return WaitFor<Result<stats::GetStatsResponse>>(
        [&](StatsDone done) { StartGetStats(request, std::move(done)); });
}

Result<std::size_t> ProxyApi::QueryCounters(std::string pattern, CounterVisit visit,
                                            Timeout timeout) {
    return WaitFor<Result<std::size_t>>([&](QueryDone done) {
        // Moving the captured arguments out relies on WaitFor running this lambda exactly once;
        // the references hold because this frame outlives the wait.
        StartQueryCounters(std::move(pattern), std::move(visit), std::move(done), timeout);
    });
}

Result<stats::SysStatsResponse> ProxyApi::GetSysStats(Timeout timeout) {
    return WaitFor<Result<stats::SysStatsResponse>>(
        [&](SysStatsDone done) { StartGetSysStats(std::move(done), timeout); });
}

}  // namespace skerro::delivery::vless
