#include "delivery/vless/manager.h"

#include "config/duration.h"
#include "delivery/vless/requests.h"
#include "xray/app/proxyman/command/command.pb.h"

namespace skerro::delivery::vless {

Manager::Manager(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<repository::Repository> repo, std::chrono::nanoseconds cycle,
                 std::unique_ptr<ProxyApi> proxy)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      repo_(std::move(repo)),
      cycle_(cycle),
      proxy_(std::move(proxy)) {}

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
    xray::app::proxyman::command::AlterInboundRequest request;
    if (add) {
        BuildAddUser(uuid, *config_, request);
    } else {
        BuildRemoveUser(uuid, *config_, request);
    }
    return proxy_->AlterInbound(request);
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<const Config> config,
                                    std::shared_ptr<logger::Logger> logger,
                                    std::shared_ptr<repository::Repository> repo,
                                    const std::string& cycle) {
    Result<std::unique_ptr<ProxyApi>> proxy = NewGrpcProxyApi(config->Endpoint);
    if (!proxy) logger->Fatal("failed to dial xray api", logger::Err(proxy.error()));

    auto period = config::ParseDuration(cycle);
    if (!period) logger->Fatal("failed to parse cycle interval", logger::Err(period.error()));
    if (period->count() <= 0) {
        logger->Fatal("failed to parse cycle interval",
                      logger::Err(Error("cycle interval must be positive: \"" + cycle + "\"")));
    }
    return std::make_shared<Manager>(std::move(config), std::move(logger), std::move(repo), *period,
                                     *std::move(proxy));
}

}  // namespace skerro::delivery::vless
