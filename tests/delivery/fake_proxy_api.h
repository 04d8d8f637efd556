#pragma once

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery/vless/proxy/proxy_api.h"

namespace skerro::delivery::vless {

// The proxy's API in memory, answering as the proxy does: adding a user it has, removing one it
// lacks and reading a counter it does not have are refused. Safe for concurrent use.
class FakeProxyApi final : public ProxyApi {
public:
    // Each call acts `latency` after it was started, on a thread of the fake's, as a call over
    // the network would, which leaves room for other threads to act in between. Without
    // latency a call acts and completes on the caller's thread.
    explicit FakeProxyApi(std::chrono::microseconds latency = {});
    ~FakeProxyApi() override;

    // Called with every AlterInbound request as it is started, on the caller's thread: lets a
    // test act at a chosen point of another thread's work. Set before any call.
    std::function<void(const xray::app::proxyman::command::AlterInboundRequest&)> beforeAlter;

    // Whether an AlterInbound request hangs: it is neither carried out nor answered until
    // ReleaseHung. Set before any call.
    std::function<bool(const xray::app::proxyman::command::AlterInboundRequest&)> hangIf;
    // Carries out and answers the calls hung so far, on the caller's thread.
    void ReleaseHung();

    void StartAlterInbound(xray::app::proxyman::command::AlterInboundRequest request,
                           AlterDone done) override;
    void StartGetStats(xray::app::stats::command::GetStatsRequest request, StatsDone done) override;
    // The answer's bytes are read in pieces of a few bytes each, so that a counter spans pieces.
    // The fake answers at once (after its latency): a timeout is never reached.
    void StartQueryCounters(std::string pattern, CounterVisit visit, QueryDone done,
                            Timeout timeout) override;
    // The uptime counts whole seconds since the fake was made or last restarted; the runtime
    // figures grow with each call answered, from zero at a restart.
    void StartGetSysStats(SysStatsDone done, Timeout timeout) override;
    void WatchConnection(ConnectionChanged changed) override;

    // A restart of the proxy: its inbound and counters are emptied, its uptime and figures start
    // again, and the watcher is told of the connection lost and made again, on the caller's
    // thread.
    void Restart();
    // The same restart, behind a relay that keeps the connection: the watcher is told nothing.
    void RestartInPlace();
    // RestartInPlace right after the next GetSysStats is answered.
    void RestartAfterNextSysStats() { restartAfterSysStats_ = true; }
    // Reads with reset every counter whose name holds `pattern`, as another tool might; returns
    // the bytes it took.
    std::int64_t ReadWithReset(const std::string& pattern);
    // Makes the proxy's uptime `uptime` now, as if it had been running that long.
    void SetUptime(std::chrono::seconds uptime);

    // Adds bytes to both of a user's counters.
    void AddTraffic(const std::string& email, std::int64_t bytes);
    bool HasUser(const std::string& email) const;
    // The bytes in every counter, not yet read.
    std::int64_t UnreadBytes() const;

private:
    Status alter(const xray::app::proxyman::command::AlterInboundRequest& request);
    Result<xray::app::stats::command::GetStatsResponse> read(
        const xray::app::stats::command::GetStatsRequest& request);
    // Runs `action` after the latency.
    void later(std::function<void()> action);
    void deliver();

    std::chrono::microseconds latency_;
    mutable std::mutex lock_;
    std::set<std::string> users_;
    std::map<std::string, std::int64_t> counters_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::uint64_t callsAnswered_ = 0;  // since the last restart: the figures grow with it
    std::atomic<bool> restartAfterSysStats_ = false;
    ConnectionChanged changed_;
    std::vector<std::function<void()>> hung_;

    std::mutex queueLock_;
    std::condition_variable queued_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
    bool ending_ = false;
    std::vector<std::jthread> network_;  // last: it uses the members above
};

}  // namespace skerro::delivery::vless
