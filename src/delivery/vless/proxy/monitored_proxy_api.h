#pragma once

#include <memory>

#include "delivery/vless/monitor.h"
#include "delivery/vless/proxy/proxy_api.h"

namespace skerro::delivery::vless {

// What an AlterInbound call's outcome tells: the change made; an add refused as the inbound holds
// the user already; no proxy reached (a lost connection is told on its own); or a refusal, which
// leaves a user without service when it refuses an add.
Monitor::CallResult AlterResult(const Status& altered, Monitor::ProxyCall method);

// `api` with the outcome of every call told to `monitor` as it completes.
std::unique_ptr<ProxyApi> Monitored(std::unique_ptr<ProxyApi> api,
                                    std::shared_ptr<Monitor> monitor);

}  // namespace skerro::delivery::vless
