#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "delivery/vless/proxy/counter_answer.h"
#include "xray/app/proxyman/command/command.pb.h"
#include "xray/app/stats/command/command.pb.h"

namespace skerro::delivery::vless {

// The calls of the proxy's management API that the daemon makes. Each call is unary,
// without a deadline, and fails at once when the proxy cannot be reached. Many calls may be in
// flight at once; safe for concurrent use.
class ProxyApi {
public:
    // What befell the connection to the proxy. kLost is told once per loss, or when the proxy
    // cannot be reached before the first connection; kBack when a connection is made after it.
    enum class Connection : std::uint8_t { kUp, kLost, kBack };
    using ConnectionChanged = std::function<void(Connection)>;
    using AlterDone = std::function<void(Status)>;
    using StatsDone = std::function<void(Result<xray::app::stats::command::GetStatsResponse>)>;
    // How many counters a query's answer held, each given to its CounterVisit already.
    using QueryDone = std::function<void(Result<std::size_t>)>;
    using SysStatsDone = std::function<void(Result<xray::app::stats::command::SysStatsResponse>)>;

    virtual ~ProxyApi() = default;

    // Starts adding a user to an inbound or removing one, as the request says. `done` runs
    // once with the outcome, on a thread of the implementation's (possibly the caller's): it
    // must not block.
    virtual void StartAlterInbound(xray::app::proxyman::command::AlterInboundRequest request,
                                   AlterDone done) = 0;
    // Starts reading one traffic counter; `done` as above.
    virtual void StartGetStats(xray::app::stats::command::GetStatsRequest request,
                               StatsDone done) = 0;
    // How long a call may take before it fails with its deadline passed; zero: without limit.
    using Timeout = std::chrono::milliseconds;

    // Starts reading, without reset, every counter whose name holds `pattern`. The answer may be
    // tens of megabytes: each counter is given to `visit` as it is read from the answer's bytes,
    // without a message per counter (ReadCounterAnswer), then `done` the count; both on a thread
    // of the implementation's, one after the other.
    virtual void StartQueryCounters(std::string pattern, CounterVisit visit, QueryDone done,
                                    Timeout timeout) = 0;
    // Starts reading the proxy's own figures, its uptime among them; `done` as above.
    virtual void StartGetSysStats(SysStatsDone done, Timeout timeout) = 0;

    // Starts telling `changed`, from a thread of the implementation's, what befalls the
    // connection from now on; kUp for the first one made. Call once. An implementation whose
    // connection cannot be lost tells nothing.
    virtual void WatchConnection(ConnectionChanged /*changed*/) {}
    // Stops telling, and returns once nothing is told any more.
    virtual void StopWatching() {}
    // Why the connection was lost, for `changed` as it is told kLost (on its thread); empty when
    // the implementation cannot tell.
    virtual std::string LossReason() const { return {}; }

    // The same calls, waiting for the outcome. Not for use inside a `done`.
    Status AlterInbound(const xray::app::proxyman::command::AlterInboundRequest& request);
    Result<xray::app::stats::command::GetStatsResponse> GetStats(
        const xray::app::stats::command::GetStatsRequest& request);
    Result<std::size_t> QueryCounters(std::string pattern, CounterVisit visit,
                                      Timeout timeout = {});
    Result<xray::app::stats::command::SysStatsResponse> GetSysStats(Timeout timeout = {});
};

// The API over one cleartext gRPC channel to `endpoint` (host:port), which connects in the
// background and reconnects by itself. Fails when an address of the endpoint names no port, or
// one outside 1 to 65535 (CheckEndpointPorts), and with the library's reason when no channel can
// be made for it.
Result<std::unique_ptr<ProxyApi>> NewGrpcProxyApi(const std::string& endpoint);

}  // namespace skerro::delivery::vless
