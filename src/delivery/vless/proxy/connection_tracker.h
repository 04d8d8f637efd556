#pragma once

#include <grpc/impl/codegen/connectivity_state.h>

#include <optional>

#include "delivery/vless/proxy/proxy_api.h"

namespace skerro::delivery::vless {

// Turns the states a gRPC channel goes through into what they mean for the proxy behind it:
//  - READY is a connection; the first one is kUp, and one after a loss is kBack (the proxy came
//    back, and a restarted proxy has an empty inbound).
//  - leaving READY for any other state is a loss (a proxy killed or restarted drops the
//    connection; the channel is kept from idling, so it does not leave READY on its own).
//  - TRANSIENT_FAILURE or SHUTDOWN before any connection is a loss too: the proxy cannot be
//    reached at all.
// Each loss is told once, however many times the channel retries meanwhile. Not thread-safe:
// fed by one watcher.
class ConnectionTracker {
public:
    // What `state` changes; nullopt when nothing.
    std::optional<ProxyApi::Connection> See(grpc_connectivity_state state);

private:
    bool connected_ = false;
    bool lost_ = false;
    bool everConnected_ = false;
};

}  // namespace skerro::delivery::vless
