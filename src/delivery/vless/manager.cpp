/*
 * Builds the delivery side around one proxy connection and takes it down again. NewManager checks
 * all that can be refused before it constructs a Manager, whose constructor has no way to return
 * an error. The constructor wires the parts by reference to the same monitor, proxy and changes,
 * and the configured counters mode picks the reading that the accounting runs on.
 */
#include "delivery/vless/manager.h"

#include "common/duration.h"
#include "delivery/vless/accounting/cumulative/cumulative_reading.h"
#include "delivery/vless/accounting/reset/reset_reading.h"
#include "delivery/vless/counters_mode.h"
#include "delivery/vless/proxy/monitored_proxy_api.h"

namespace skerro::delivery::vless {

// Members are made in the order manager.h declares them, which the references here depend on: the
// monitor before the proxy that reports to it, then the changes, the accounting and the catch-up.
Manager::Manager(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<repository::Repository> repo, std::chrono::nanoseconds cycle,
                 std::unique_ptr<ProxyApi> proxy, ManagerOptions options)
    : monitor_(options.monitor != nullptr ? std::move(options.monitor)
                                          : std::make_shared<Monitor>()),
      proxy_(Monitored(std::move(proxy), monitor_)),
      changes_(config, repo->VLess, *proxy_),
      accounting_(cycle, *monitor_, reading(config, logger, repo->VLess, options)),
      catchUp_(config->Endpoint, logger, repo->VLess, repo->VLess, changes_, *monitor_) {}

Manager::~Manager() {
    // A call in flight reports to the part that started it, which must outlive it: the threads
    // that start calls end first, then the proxy, which hands out or drops what is still out.
    catchUp_.End();
    accounting_.End();
    // Left to the members' own destruction, which runs in reverse order of declaration, the proxy
    // would go after the changes, accounting and catch-up that its completions report to.
    proxy_.reset();
}

// Runs while accounting_ is being initialised, so monitor_, proxy_ and changes_ exist but catchUp_
// does not yet: the proxyRestarted callback may be called only once the Manager is built. Takes
// the journal out of `options`.
std::unique_ptr<CounterReading> Manager::reading(const std::shared_ptr<const Config>& config,
                                                 const std::shared_ptr<logger::Logger>& logger,
                                                 const std::shared_ptr<repository::VLess>& users,
                                                 ManagerOptions& options) {
    // A mode that holds an error compares unequal too and would end up with reset counters;
    // NewManager turns such a config away first.
    if (CountersModeOf(*config) != CountersMode::kCumulative) {
        return std::make_unique<ResetReading>(
            config, logger, users, users, users, *proxy_, changes_, *monitor_,
            ResetReading::Options{.journal = std::move(options.journal),
                                  .charging = options.charging});
    }
    CumulativeReading::Options cumulative{
        .node = config->Node,
        .callTimeout = CallTimeoutOf(*config).value_or(std::chrono::milliseconds{}),
        // A restarted proxy has lost its users; the cycle adds nobody again by itself.
        .proxyRestarted = [this] { catchUp_.RestoreUsers(); },
    };
    // What counters read with reset left in the journal, which the proxy no longer holds.
    if (options.journal != nullptr) {
        cumulative.leftover = std::make_unique<JournalDrain>(logger, users, users, changes_,
                                                             *monitor_, std::move(options.journal));
    }
    return std::make_unique<CumulativeReading>(config, logger, users, users, *proxy_, changes_,
                                               *monitor_, std::move(cumulative));
}

StartResult<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const Config> config,
                                                 std::shared_ptr<logger::Logger> logger,
                                                 std::shared_ptr<repository::Repository> repo,
                                                 const std::string& cycle, ManagerOptions options) {
    // The endpoint is checked first, so its failure is the one reported when the cycle or the
    // counter settings are wrong as well.
    Result<std::unique_ptr<ProxyApi>> proxy = NewGrpcProxyApi(config->Endpoint);
    if (!proxy) return StartFailed("failed to dial xray api", proxy.error());

    auto period = ParseDuration(cycle);
    if (!period) return StartFailed("failed to parse cycle interval", period.error());
    if (period->count() <= 0) {
        return StartFailed("failed to parse cycle interval",
                           Error("cycle interval must be positive: \"" + cycle + "\""));
    }
    // Only the errors matter here: reading() derives the mode and the timeout again from the same
    // config, where an error could no longer be reported.
    if (auto mode = CountersModeOf(*config); !mode) {
        return StartFailed("failed to set up counters", mode.error());
    }
    if (auto timeout = CallTimeoutOf(*config); !timeout) {
        return StartFailed("failed to set up counters", timeout.error());
    }
    return std::make_shared<Manager>(std::move(config), std::move(logger), std::move(repo), *period,
                                     *std::move(proxy), std::move(options));
}

}  // namespace skerro::delivery::vless
