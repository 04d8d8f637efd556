#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace xray::app::proxyman::command {
class AlterInboundRequest;
}
namespace xray::app::stats::command {
class GetStatsRequest;
class GetStatsResponse;
}  // namespace xray::app::stats::command

namespace skerro::delivery::vless {

// The two calls of the proxy's management API that the daemon makes. Each call is unary,
// without a deadline, and fails at once when the proxy cannot be reached. Safe for concurrent
// use.
class ProxyApi {
public:
    virtual ~ProxyApi() = default;

    // Adds a user to an inbound or removes one, as the request says.
    virtual Status AlterInbound(
        const xray::app::proxyman::command::AlterInboundRequest& request) = 0;
    // Reads one traffic counter.
    virtual Result<xray::app::stats::command::GetStatsResponse> GetStats(
        const xray::app::stats::command::GetStatsRequest& request) = 0;
};

// The API over one cleartext gRPC channel to `endpoint` (host:port), which connects in the
// background and reconnects by itself. Fails when no channel can be made for the endpoint.
Result<std::unique_ptr<ProxyApi>> NewGrpcProxyApi(const std::string& endpoint);

}  // namespace skerro::delivery::vless
