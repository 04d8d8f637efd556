#include "telemetry/metrics_server.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include <cstring>
#include <exception>

#include "telemetry/listen_address.h"

namespace skerro::telemetry {
namespace {

// What the web server tells while it starts on this thread: its context, for adding /healthz
// beside the exposer's /metrics, and why it could not start. Its callbacks carry no pointer of
// ours, and it starts on the calling thread, so a thread-local record is where they leave it.
struct Starting {
    mg_context* context = nullptr;
    std::string failure;
};
thread_local Starting* starting = nullptr;

int noteMessage(const mg_connection*, const char* message) {
    // The first message names the cause ("cannot bind to ...: 98 (Address already in use)");
    // later ones only say that the start failed. Messages while serving are not ours to log.
    if (starting != nullptr && starting->failure.empty()) starting->failure = message;
    return 1;
}

void noteContext(const mg_context* context) {
    // The exposer keeps the server to itself; its context is what adding a handler takes.
    if (starting != nullptr) starting->context = const_cast<mg_context*>(context);
}

}  // namespace

MetricsServer::MetricsServer(HealthCheck health) : health_(std::move(health)) {}

MetricsServer::~MetricsServer() = default;

int MetricsServer::Port() const { return exposer_->GetListeningPorts().front(); }

int MetricsServer::serveHealth(mg_connection* connection, void* server) {
    const Health::Verdict verdict = static_cast<MetricsServer*>(server)->health_();
    const bool healthy = verdict.Healthy();
    const std::string body = healthy ? "ok\n" : verdict.Problems();
    const int status = healthy ? 200 : 503;
    mg_printf(connection,
              "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Cache-Control: no-store\r\nContent-Length: %zu\r\n\r\n",
              status, healthy ? "OK" : "Service Unavailable", body.size());
    if (std::strcmp(mg_get_request_info(connection)->request_method, "HEAD") != 0) {
        mg_write(connection, body.data(), body.size());
    }
    return status;
}

Result<std::unique_ptr<MetricsServer>> ServeMetrics(
    const std::string& listen, std::shared_ptr<prometheus::Collectable> metrics,
    MetricsServer::HealthCheck health) {
    SKERRO_ASSIGN_OR_RETURN(const std::string port, ListeningPort(listen));
    std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(health)));

    CivetCallbacks callbacks;
    callbacks.log_message = noteMessage;
    callbacks.init_context = noteContext;
    Starting start;
    starting = &start;
    try {
        server->exposer_ = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", port, "num_threads", "2"}, &callbacks);
    } catch (const std::exception& e) {
        starting = nullptr;
        return Fail("\"" + listen + "\": " + (start.failure.empty() ? e.what() : start.failure));
    }
    starting = nullptr;
    if (start.context == nullptr) return Fail("\"" + listen + "\": the web server gave no context");

    server->metrics_ = std::move(metrics);
    server->exposer_->RegisterCollectable(server->metrics_);
    mg_set_request_handler(start.context, "/healthz$", &MetricsServer::serveHealth, server.get());
    return server;
}

}  // namespace skerro::telemetry
