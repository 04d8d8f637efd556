#include "delivery/vless/manager.h"

#include "common/duration.h"
#include "delivery/vless/proxy/monitored_proxy_api.h"

namespace skerro::delivery::vless {

Manager::Manager(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<repository::Repository> repo, std::chrono::nanoseconds cycle,
                 std::unique_ptr<ProxyApi> proxy, ManagerOptions options)
    : monitor_(options.monitor != nullptr ? std::move(options.monitor)
                                          : std::make_shared<Monitor>()),
      proxy_(Monitored(std::move(proxy), monitor_)),
      changes_(config, repo->VLess, *proxy_),
      accounting_(cycle, *monitor_,
                  std::make_unique<ResetReading>(
                      config, logger, repo->VLess, *proxy_, changes_, *monitor_,
                      ResetReading::Options{.journal = std::move(options.journal),
                                            .charging = options.charging})),
      catchUp_(config->Endpoint, logger, repo->VLess, changes_, *monitor_) {}

StartResult<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const Config> config,
                                                 std::shared_ptr<logger::Logger> logger,
                                                 std::shared_ptr<repository::Repository> repo,
                                                 const std::string& cycle,
                                                 ManagerOptions options) {
    Result<std::unique_ptr<ProxyApi>> proxy = NewGrpcProxyApi(config->Endpoint);
    if (!proxy) return StartFailed("failed to dial xray api", proxy.error());

    auto period = ParseDuration(cycle);
    if (!period) return StartFailed("failed to parse cycle interval", period.error());
    if (period->count() <= 0) {
        return StartFailed("failed to parse cycle interval",
                           Error("cycle interval must be positive: \"" + cycle + "\""));
    }
    return std::make_shared<Manager>(std::move(config), std::move(logger), std::move(repo), *period,
                                     *std::move(proxy), std::move(options));
}

}  // namespace skerro::delivery::vless
