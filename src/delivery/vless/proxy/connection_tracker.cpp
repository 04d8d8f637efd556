/*
 * Reduces a stream of channel states to single changes, using three flags that carry over between
 * calls.
 */
#include "delivery/vless/proxy/connection_tracker.h"

namespace skerro::delivery::vless {

std::optional<ProxyApi::Connection> ConnectionTracker::See(grpc_connectivity_state state) {
    if (state == GRPC_CHANNEL_READY) {
        if (connected_) return std::nullopt;
        connected_ = true;
        const bool back = lost_;
        lost_ = false;
        if (!everConnected_) {
            everConnected_ = true;
            // A first connection that follows a reported failure is kBack, not kUp.
            if (!back) return ProxyApi::Connection::kUp;
        }
        return ProxyApi::Connection::kBack;
    }
    const bool failing = state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
    // IDLE or CONNECTING counts as a loss only after READY.
    if (lost_ || !(connected_ || failing)) return std::nullopt;
    connected_ = false;
    lost_ = true;
    return ProxyApi::Connection::kLost;
}

}  // namespace skerro::delivery::vless
