#pragma once

#include <memory>

#include "delivery/vless/monitor.h"
#include "delivery/vless/proxy/proxy_api.h"

namespace skerro::delivery::vless {

// `api` with the outcome of every call told to `monitor` as it completes.
std::unique_ptr<ProxyApi> Monitored(std::unique_ptr<ProxyApi> api,
                                    std::shared_ptr<Monitor> monitor);

}  // namespace skerro::delivery::vless
