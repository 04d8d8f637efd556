#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "telemetry/health.h"

struct mg_connection;

namespace prometheus {
class Collectable;
class Exposer;
}  // namespace prometheus

namespace skerro::telemetry {

// The HTTP server of an operator's tools: /metrics in the Prometheus text format (with the
// exposer's own exposer_* metrics beside the daemon's), and /healthz, which answers 200 "ok"
// while the verdict is healthy and 503 with the reasons, one a line, otherwise.
class MetricsServer {
public:
    using HealthCheck = std::function<Health::Verdict()>;

    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The port it listens on.
    int Port() const;

private:
    friend Result<std::unique_ptr<MetricsServer>> ServeMetrics(
        const std::string& listen, std::shared_ptr<prometheus::Collectable> metrics,
        HealthCheck health);

    explicit MetricsServer(HealthCheck health);
    static int serveHealth(mg_connection* connection, void* server);

    HealthCheck health_;
    std::shared_ptr<prometheus::Collectable> metrics_;
    std::unique_ptr<prometheus::Exposer> exposer_;  // last: its threads use the above
};

// Serves `metrics` and `health` at `listen` (host:port, see ListeningPort). Fails with the
// reason when the address is not taken or cannot be bound.
[[nodiscard]] Result<std::unique_ptr<MetricsServer>> ServeMetrics(
    const std::string& listen, std::shared_ptr<prometheus::Collectable> metrics,
    MetricsServer::HealthCheck health);

}  // namespace skerro::telemetry
