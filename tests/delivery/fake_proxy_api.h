#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "delivery/vless/proxy_api.h"

namespace skerro::delivery::vless {

// The proxy's API in memory, answering as the proxy does: adding a user it has, removing one it
// lacks and reading a counter it does not have are refused. Safe for concurrent use.
class FakeProxyApi final : public ProxyApi {
public:
    // Each call takes `latency` before it acts, as a call over the network would, which leaves
    // room for other threads to act in between.
    explicit FakeProxyApi(std::chrono::microseconds latency = {}) : latency_(latency) {}

    // Called with every AlterInbound request before it is acted on, on the caller's thread:
    // lets a test act at a chosen point of another thread's work. Set before any call.
    std::function<void(const xray::app::proxyman::command::AlterInboundRequest&)> beforeAlter;

    Status AlterInbound(const xray::app::proxyman::command::AlterInboundRequest& request) override;
    Result<xray::app::stats::command::GetStatsResponse> GetStats(
        const xray::app::stats::command::GetStatsRequest& request) override;

    // Adds bytes to both of a user's counters.
    void AddTraffic(const std::string& email, std::int64_t bytes);
    bool HasUser(const std::string& email) const;
    // The bytes in every counter, not yet read.
    std::int64_t UnreadBytes() const;

private:
    std::chrono::microseconds latency_;
    mutable std::mutex lock_;
    std::set<std::string> users_;
    std::map<std::string, std::int64_t> counters_;
};

}  // namespace skerro::delivery::vless
