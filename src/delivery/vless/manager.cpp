#include "delivery/vless/manager.h"

#include "config/duration.h"
#include "delivery/vless/monitored_proxy_api.h"
#include "delivery/vless/requests.h"
#include "delivery/vless/wait_for.h"
#include "delivery/vless/window.h"

namespace skerro::delivery::vless {

namespace command = xray::app::proxyman::command;

Manager::Manager(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<repository::Repository> repo, std::chrono::nanoseconds cycle,
                 std::unique_ptr<ProxyApi> proxy, ManagerOptions options)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      repo_(std::move(repo)),
      cycle_(cycle),
      monitor_(options.monitor != nullptr ? std::move(options.monitor)
                                          : std::make_shared<Monitor>()),
      proxy_(Monitored(std::move(proxy), monitor_)),
      ledger_(std::move(options.journal),
              [this](const Error& error) {
                  logger_->Error("failed to write usage journal", logger::Err(error));
              }),
      charger_(
          logger_, repo_->VLess, ledger_, *monitor_,
          [this](const std::string& uuid) { removeUsedUp(uuid); }, options.charging) {
    // Before registration, which a stop or a kill may cut short.
    takeOverJournal();
    catchUp_ = std::thread([this] { catchUp(); });
}

Manager::~Manager() {
    {
        std::lock_guard guard(catchUpLock_);
        catchUpEnding_ = true;
    }
    catchUpAsked_.notify_all();
    if (catchUp_.joinable()) catchUp_.join();
}

void Manager::changeHeld(bool add, const std::string& uuid, UserLocks::Hold hold,
                         ProxyApi::AlterDone done) {
    command::AlterInboundRequest request;
    if (add) {
        repo_->VLess->AddUser(uuid);
        BuildAddUser(uuid, *config_, request);
    } else {
        repo_->VLess->RemoveUser(uuid);
        BuildRemoveUser(uuid, *config_, request);
    }
    auto held = std::make_shared<UserLocks::Hold>(std::move(hold));
    // The hold goes before the outcome is told: whoever waits for the outcome may end the
    // Manager, locks and all, as soon as it is told.
    proxy_->StartAlterInbound(std::move(request), [held, done = std::move(done)](Status outcome) {
        held->Release();
        done(std::move(outcome));
    });
}

void Manager::StartUserChange(bool add, const std::string& uuid, ProxyApi::AlterDone done) {
    userLocks_.Run(uuid, [this, add, uuid, done = std::move(done)](UserLocks::Hold hold) {
        changeHeld(add, uuid, std::move(hold), done);
    });
}

void Manager::StartEventChange(bool add, const std::string& uuid, ProxyApi::AlterDone done) {
    {
        std::lock_guard guard(catchUpLock_);
        if (reconciling_) changedByEvents_[uuid] = reconcileAsked_;
    }
    StartUserChange(add, uuid, std::move(done));
}

Status Manager::AddUser(const std::string& uuid) {
    return WaitFor<Status>([&](ProxyApi::AlterDone done) { StartUserChange(true, uuid, done); });
}

Status Manager::RemoveUser(const std::string& uuid) {
    return WaitFor<Status>([&](ProxyApi::AlterDone done) { StartUserChange(false, uuid, done); });
}

void Manager::AddUsers(std::span<const std::string> uuids, const AddReport& report) {
    auto window = std::make_shared<Window>(kProxyWindow);
    for (const std::string& uuid : uuids) {
        window->Enter();
        StartUserChange(true, uuid, [window, &report, &uuid](Status added) {
            report(uuid, added);
            window->Leave();
        });
    }
    window->WaitEmpty();
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<const Config> config,
                                    std::shared_ptr<logger::Logger> logger,
                                    std::shared_ptr<repository::Repository> repo,
                                    const std::string& cycle, ManagerOptions options) {
    Result<std::unique_ptr<ProxyApi>> proxy = NewGrpcProxyApi(config->Endpoint);
    if (!proxy) logger->Fatal("failed to dial xray api", logger::Err(proxy.error()));

    auto period = config::ParseDuration(cycle);
    if (!period) logger->Fatal("failed to parse cycle interval", logger::Err(period.error()));
    if (period->count() <= 0) {
        logger->Fatal("failed to parse cycle interval",
                      logger::Err(Error("cycle interval must be positive: \"" + cycle + "\"")));
    }
    return std::make_shared<Manager>(std::move(config), std::move(logger), std::move(repo), *period,
                                     *std::move(proxy), std::move(options));
}

}  // namespace skerro::delivery::vless
