#include <grpcpp/grpcpp.h>

#include "delivery/vless/library_log.h"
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

// What one call in flight owns until its completion has run.
template <typename Request, typename Response>
struct Call {
    grpc::ClientContext context;  // no deadline, fail fast
    Request request;
    Response response;
};

class GrpcProxyApi final : public ProxyApi {
public:
    explicit GrpcProxyApi(std::shared_ptr<grpc::Channel> channel)
        : channel_(std::move(channel)),
          stats_(stats::StatsService::NewStub(channel_)),
          handler_(command::HandlerService::NewStub(channel_)) {}

    void StartAlterInbound(command::AlterInboundRequest request, AlterDone done) override {
        auto call =
            std::make_shared<Call<command::AlterInboundRequest, command::AlterInboundResponse>>();
        call->request = std::move(request);
        handler_->async()->AlterInbound(&call->context, &call->request, &call->response,
                                        [call, done = std::move(done)](grpc::Status status) {
                                            if (!status.ok())
                                                return done(std::unexpected(RpcError(status)));
                                            done({});
                                        });
    }

    void StartGetStats(stats::GetStatsRequest request, StatsDone done) override {
        auto call = std::make_shared<Call<stats::GetStatsRequest, stats::GetStatsResponse>>();
        call->request = std::move(request);
        stats_->async()->GetStats(&call->context, &call->request, &call->response,
                                  [call, done = std::move(done)](grpc::Status status) {
                                      if (!status.ok())
                                          return done(std::unexpected(RpcError(status)));
                                      done(std::move(call->response));
                                  });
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
    LibraryErrors reasons;
    auto channel =
        grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), arguments);
    // For a target it cannot use, the library hands back a channel on which every call fails
    // at once; such a channel is born failed, where a usable one starts idle.
    if (channel == nullptr || channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        if (!reasons.Text().empty()) return Fail(reasons.Text());
        return Fail("cannot make a channel to \"" + endpoint + "\"");
    }
    return std::make_unique<GrpcProxyApi>(std::move(channel));
}

}  // namespace skerro::delivery::vless
