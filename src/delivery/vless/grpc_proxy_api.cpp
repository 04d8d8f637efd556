#include <grpcpp/grpcpp.h>

#include "delivery/vless/proxy_api.h"
#include "delivery/vless/rpc_error.h"
#include "xray/app/proxyman/command/command.grpc.pb.h"
#include "xray/app/stats/command/command.grpc.pb.h"

namespace skerro::delivery::vless {
namespace {

namespace command = xray::app::proxyman::command;
namespace stats = xray::app::stats::command;

// A restarted proxy is found again within this time; the library's own limit is two minutes.
constexpr int kMaxReconnectBackoffMs = 10'000;

class GrpcProxyApi final : public ProxyApi {
public:
    explicit GrpcProxyApi(std::shared_ptr<grpc::Channel> channel)
        : channel_(std::move(channel)),
          stats_(stats::StatsService::NewStub(channel_)),
          handler_(command::HandlerService::NewStub(channel_)) {}

    Status AlterInbound(const command::AlterInboundRequest& request) override {
        grpc::ClientContext context;  // no deadline, fail fast
        command::AlterInboundResponse response;
        grpc::Status status = handler_->AlterInbound(&context, request, &response);
        if (!status.ok()) return std::unexpected(RpcError(status));
        return {};
    }

    Result<stats::GetStatsResponse> GetStats(const stats::GetStatsRequest& request) override {
        grpc::ClientContext context;  // no deadline, fail fast
        stats::GetStatsResponse response;
        grpc::Status status = stats_->GetStats(&context, request, &response);
        if (!status.ok()) return std::unexpected(RpcError(status));
        return response;
    }

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<stats::StatsService::Stub> stats_;
    std::unique_ptr<command::HandlerService::Stub> handler_;
};

}  // namespace

Result<std::unique_ptr<ProxyApi>> NewGrpcProxyApi(const std::string& endpoint) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
    auto channel =
        grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), arguments);
    if (channel == nullptr) return Fail("cannot make a channel to " + endpoint);
    return std::make_unique<GrpcProxyApi>(std::move(channel));
}

}  // namespace skerro::delivery::vless
