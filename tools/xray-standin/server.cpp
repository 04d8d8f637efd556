#include "tools/xray-standin/server.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <chrono>

#include "tools/xray-standin/call_hold.h"
#include "tools/xray-standin/control_service.h"
#include "tools/xray-standin/handler_service.h"
#include "tools/xray-standin/stats_service.h"

namespace skerro::standin {

struct Server::Impl {
    explicit Impl(const ServerOptions& options)
        : state(options.inbounds),
          handler(state, options.log),
          stats(state, statsHold, options.stats, options.log),
          control(state, statsHold, options.log) {}

    State state;
    CallHold statsHold;
    HandlerService handler;
    StatsService stats;
    ControlService control;
    std::string host;
    int port = 0;
    // Declared last: destroyed first, while the services it calls still exist.
    std::unique_ptr<grpc::Server> server;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(); }

int Server::Port() const { return impl_->port; }

std::string Server::Address() const { return impl_->host + ":" + std::to_string(impl_->port); }

State& Server::GetState() { return impl_->state; }

CallHold& Server::StatsHold() { return impl_->statsHold; }

void Server::Shutdown() {
    // A held call's reactor must finish before the server can.
    impl_->statsHold.Release();
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

Result<std::unique_ptr<Server>> NewServer(ServerOptions options) {
    std::size_t colon = options.listen.rfind(':');
    if (colon == std::string::npos) return Fail("listen address has no port: " + options.listen);
    auto impl = std::make_unique<Server::Impl>(options);
    impl->host = options.listen.substr(0, colon);

    // As in the daemon: the library's mutexes without their deadlock graph, which Debian's
    // build keeps on every lock.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    grpc::ServerBuilder builder;
    // gRPC shares a port with other processes by default; a busy port must fail instead.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(options.listen, grpc::InsecureServerCredentials(), &impl->port);
    // No cap on an answer: a query of every counter of 200,000 users runs to 30 MB.
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterService(&impl->handler);
    builder.RegisterService(&impl->stats);
    builder.RegisterService(&impl->control);
    impl->server = builder.BuildAndStart();
    if (!impl->server || impl->port == 0) return Fail("cannot listen on " + options.listen);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace skerro::standin
