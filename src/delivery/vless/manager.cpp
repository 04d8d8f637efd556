#include "delivery/vless/manager.h"

#include <grpcpp/grpcpp.h>

#include "config/duration.h"
#include "delivery/vless/manager_stubs.h"
#include "delivery/vless/requests.h"
#include "delivery/vless/rpc_error.h"

namespace skerro::delivery::vless {
namespace {

namespace command = xray::app::proxyman::command;

// A restarted proxy is found again within this time; the library's own limit is two minutes.
constexpr int kMaxReconnectBackoffMs = 10'000;

}  // namespace

Manager::Manager(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<repository::Repository> repo, std::chrono::nanoseconds cycle,
                 std::unique_ptr<Stubs> stubs)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      repo_(std::move(repo)),
      cycle_(cycle),
      stubs_(std::move(stubs)) {}

Manager::~Manager() = default;

Status Manager::AddUser(const std::string& uuid) {
    UserLocks::Guard guard = userLocks_.Lock(uuid);
    repo_->VLess->AddUser(uuid);
    return alterInbound(uuid, true);
}

Status Manager::RemoveUser(const std::string& uuid) {
    UserLocks::Guard guard = userLocks_.Lock(uuid);
    repo_->VLess->RemoveUser(uuid);
    return alterInbound(uuid, false);
}

bool Manager::addAgainIfActive(const std::string& uuid) {
    // Under the user's lock, so that a removal cannot slip in between the test and the add.
    UserLocks::Guard guard = userLocks_.Lock(uuid);
    if (!repo_->VLess->HasUser(uuid)) return false;
    (void)alterInbound(uuid, true);  // the user is usually there already: a refusal is expected
    return true;
}

Status Manager::alterInbound(const std::string& uuid, bool add) {
    command::AlterInboundRequest request;
    if (add) {
        BuildAddUser(uuid, *config_, request);
    } else {
        BuildRemoveUser(uuid, *config_, request);
    }
    grpc::ClientContext context;  // no deadline, fail fast
    command::AlterInboundResponse response;
    grpc::Status status = stubs_->handler->AlterInbound(&context, request, &response);
    if (!status.ok()) return std::unexpected(RpcError(status));
    return {};
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<const Config> config,
                                    std::shared_ptr<logger::Logger> logger,
                                    std::shared_ptr<repository::Repository> repo,
                                    const std::string& cycle) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
    auto stubs = std::make_unique<Manager::Stubs>();
    stubs->channel = grpc::CreateCustomChannel(config->Endpoint,
                                               grpc::InsecureChannelCredentials(), arguments);
    if (stubs->channel == nullptr) {
        logger->Fatal("failed to dial xray api",
                      logger::Err(Error("cannot make a channel to " + config->Endpoint)));
    }
    stubs->stats = xray::app::stats::command::StatsService::NewStub(stubs->channel);
    stubs->handler = command::HandlerService::NewStub(stubs->channel);

    auto period = config::ParseDuration(cycle);
    if (!period) logger->Fatal("failed to parse cycle interval", logger::Err(period.error()));
    if (period->count() <= 0) {
        logger->Fatal("failed to parse cycle interval",
                      logger::Err(Error("cycle interval must be positive: \"" + cycle + "\"")));
    }
    return std::make_shared<Manager>(std::move(config), std::move(logger), std::move(repo),
                                     *period, std::move(stubs));
}

}  // namespace skerro::delivery::vless
