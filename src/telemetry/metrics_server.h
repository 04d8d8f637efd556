#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "telemetry/health.h"
#include "telemetry/http_server.h"

namespace prometheus {
class Collectable;
}  // namespace prometheus

namespace skerro::telemetry {

// The HTTP server of an operator's tools, at exactly two paths, each for GET and HEAD: /metrics
// in the Prometheus text format, and /healthz, which answers 200 "ok" while the verdict is
// healthy and 503 with the reasons, one a line, otherwise. Other methods get 405, other paths
// 404 (see HttpRoutes); every connection ends within a few seconds, and at most 64 are held,
// never more than a quarter of the process's descriptor limit (see HttpServer).
class MetricsServer {
public:
    using HealthCheck = std::function<Health::Verdict()>;

    // The port it listens on.
    int Port() const { return http_->Port(); }

private:
    friend Result<std::unique_ptr<MetricsServer>> ServeMetrics(
        const std::string& listen, std::shared_ptr<prometheus::Collectable> metrics,
        HealthCheck health);

    MetricsServer() = default;

    std::unique_ptr<HttpServer> http_;
};

// Serves `metrics` and `health` at `listen` (host:port, see ParseListenAddress). Fails with the
// reason, after the quoted address, when the address is not taken, does not resolve or cannot
// be bound.
[[nodiscard]] Result<std::unique_ptr<MetricsServer>> ServeMetrics(
    const std::string& listen, std::shared_ptr<prometheus::Collectable> metrics,
    MetricsServer::HealthCheck health);

}  // namespace skerro::telemetry
