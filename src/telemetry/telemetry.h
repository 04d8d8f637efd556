#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/start_failure.h"
#include "delivery/vless/monitor.h"
#include "logger/logger.h"
#include "telemetry/add_refusals.h"
#include "telemetry/config.h"
#include "telemetry/health.h"
#include "telemetry/metrics.h"
#include "telemetry/metrics_server.h"
#include "telemetry/status.h"
#include "telemetry/supervisor.h"

namespace skerro::telemetry {

// What the delivery tells as it works, turned into what an operator and the service manager
// see: the metrics and /healthz (when a metrics server runs), readiness, status and watchdog
// pings (when a service manager listens). The delivery's calls cost an atomic update or two;
// a failure for the status line takes a lock.
class Telemetry final : public delivery::vless::Monitor {
public:
    // How many users the active set holds now.
    using ActiveUsers = std::function<std::size_t()>;

    // Either part may be absent, not both.
    Telemetry(ActiveUsers activeUsers, std::shared_ptr<Metrics> metrics,
              std::unique_ptr<Notifier> notifier);
    ~Telemetry() override;

    // Serves the metrics and /healthz at `listen`; fails with the reason.
    [[nodiscard]] Status Serve(const std::string& listen);
    // The accounting period of the delivery watched: call before its Start. The cycle gauges
    // hold it, and now as the last cycle's end, from then on.
    void Watch(std::chrono::nanoseconds period);

    void Registering(std::size_t users) override;
    void Ready() override;
    void Stopping() override;
    void Subscribed(bool up) override;
    void SubscriptionDown(std::string_view reason) override;
    void ProxyConnected(bool up) override;
    void EventStarted(Event kind) override;
    void EventDone() override;
    void ProxyCalled(ProxyCall method, CallResult result, const Error* error) override;
    void Charged(Charge outcome, double mebibytes, const Error* error) override;
    void Carried(double mebibytes) override;
    void AwaitingReplica(std::size_t batches) override;
    // A Sentinel names another master than the one followed, for `reason`; none once they agree.
    void SentinelDisagreement(std::optional<std::string> reason);
    void StoredUsersTrouble(std::optional<std::string> reason) override;
    void NodeHeldElsewhere(std::optional<std::string> holder) override;
    void CountersWentBack(std::size_t users) override;
    void CountersUnread(std::optional<std::string> reason) override;
    void UsersAwaitingAdd(std::size_t users) override;
    void QuotaRemoval() override;
    void CycleStarted() override;
    void CycleEnded(std::chrono::nanoseconds duration) override;
    void TicksSkipped(std::uint64_t count) override;

private:
    std::string statusLine();
    void noteFailure(std::string_view what);

    ActiveUsers activeUsers_;
    std::shared_ptr<Metrics> metrics_;  // may be null
    std::chrono::nanoseconds period_{};
    Health health_;
    AddRefusals addRefusals_;  // tells health_ and metrics_

    // The status line's facts, for the supervisor.
    std::atomic<double> chargedThisCycle_ = 0;
    std::mutex statusLock_;
    StatusFacts facts_;
    bool failedThisCycle_ = false;

    std::unique_ptr<MetricsServer> server_;   // may be null; uses health_ and metrics_
    std::unique_ptr<Supervisor> supervisor_;  // may be null; uses everything above
};

// The telemetry that `config` and the environment ask for: a metrics server when config.Listen
// is set, and the service manager's notifications when NOTIFY_SOCKET names its socket. Null when
// neither is asked for: nothing is served and the delivery tells nobody. Fails with the fatal
// line of a metrics server that cannot be started ("failed to serve metrics").
StartResult<std::shared_ptr<Telemetry>> NewTelemetry(const Config& config,
                                                     std::shared_ptr<logger::Logger> logger,
                                                     Telemetry::ActiveUsers activeUsers);

}  // namespace skerro::telemetry
