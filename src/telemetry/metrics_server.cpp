/*
 * Answers an operator's HTTP requests with the current metrics and the current health.
 * ServeMetrics parses and resolves the address, fills a route table with two handlers and gives
 * the table to an HttpServer, which passes it the head of a request. Nothing is kept between
 * requests: the metrics are collected, and the health check is run, anew for each answer. The
 * handlers share ownership of what they read, the route table through the server's callback and
 * the metrics through theirs.
 */
#include "telemetry/metrics_server.h"

#include <prometheus/collectable.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>

#include <algorithm>

#include "telemetry/http_message.h"
#include "telemetry/http_routes.h"
#include "telemetry/listen_address.h"

namespace skerro::telemetry {
namespace {

HttpRoutes::Content metricsOf(const prometheus::Collectable& metrics) {
    return {.status = 200,
            .contentType = "text/plain; version=0.0.4; charset=utf-8",
            .body = prometheus::TextSerializer().Serialize(metrics.Collect()),
            .extraHeaders = ""};
}

HttpRoutes::Content healthOf(const Health::Verdict& verdict) {
    const bool healthy = verdict.Healthy();
    // The answer must not be stored, or a cache between the daemon and a probe could repeat an old
    // verdict.
    return {.status = healthy ? 200 : 503,
            .contentType = std::string(kPlainText),
            .body = healthy ? "ok\n" : verdict.Problems(),
            .extraHeaders = "Cache-Control: no-store\r\n"};
}

// The server's limits, its connections bounded by a quarter of the process's descriptors: a flood
// of clients must leave the rest to the store, the proxy's channel and the journal.
HttpServer::Limits limitsWithinDescriptors() {
    HttpServer::Limits limits;
    rlimit descriptors{};
    // When the limit cannot be read or is infinite, the default bound stands.
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
        // A limit of 100 descriptors gives 25 connections; 1024 gives 256, which is brought down
        // to the default; 3 gives 0, which is raised to 1 so that the server can still answer.
        limits.mostConnections =
            std::clamp<std::size_t>(descriptors.rlim_cur / 4, 1, limits.mostConnections);
    }
    return limits;
}

}  // namespace

Result<std::unique_ptr<MetricsServer>> ServeMetrics(
    const std::string& listen, std::shared_ptr<prometheus::Collectable> metrics,
    MetricsServer::HealthCheck health) {
    SKERRO_ASSIGN_OR_RETURN(const ListenAddress address, ParseListenAddress(listen));
    const Result<sockaddr_in> resolved = ResolveListenAddress(address);
    if (!resolved) return std::unexpected(resolved.error());

    // Both paths are added before the server listens, so that no request meets a half-filled
    // table.
    auto routes = std::make_shared<HttpRoutes>();
    routes->Add("/metrics", [metrics] { return metricsOf(*metrics); });
    routes->Add("/healthz", [health = std::move(health)] { return healthOf(health()); });
    Result<std::unique_ptr<HttpServer>> http = HttpServer::Listen(
        *resolved, address.host + ":" + std::to_string(address.port),
        [routes](std::string_view head) { return routes->Answer(head); },
        limitsWithinDescriptors());
    if (!http) return Fail("\"" + listen + "\": " + http.error().message);

    // The constructor is private and open to this friend only, which std::make_unique is not.
    std::unique_ptr<MetricsServer> server(new MetricsServer());
    server->http_ = *std::move(http);
    return server;
}

}  // namespace skerro::telemetry
