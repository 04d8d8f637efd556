#include "config/settings_line.h"

#include <string>

#include "common/host_port.h"

namespace skerro::config {
namespace {

using logger::Text;

std::string orNone(const std::string& text) { return text.empty() ? "none" : text; }

// The store as the client dials it: an empty endpoint is the local default.
std::string storeAddress(const std::string& endpoint) {
    return endpoint.empty() ? "localhost:6379" : WithoutCredentials(endpoint);
}

}  // namespace

void LogSettingsInForce(const Config& config, const logger::Logger& log) {
    const storage::Config& store = *config.Storage;
    std::string sentinels;
    for (const std::string& address : store.Sentinel.Addresses) {
        sentinels += (sentinels.empty() ? "" : ",") + WithoutCredentials(address);
    }
    // With Sentinels, the master they name is the store and the endpoint is not used.
    const std::string storeAt = sentinels.empty()
                                    ? storeAddress(store.Endpoint)
                                    : "sentinels " + sentinels + " master " + store.Sentinel.Master;
    log.Info("settings in force", Text("file", orNone(config.File)),
             Text("proxy_api", WithoutCredentials(config.VLess->Endpoint)),
             Text("inbound", config.VLess->Inbound), Text("store", storeAt),
             Text("store_proxy", store.Proxy.empty() ? "none" : WithoutCredentials(store.Proxy)),
             Text("store_tls", store.Tls.Enabled ? "on" : "off"),
             Text("journal", orNone(store.Journal)), Text("counters", config.VLess->Counters),
             Text("node", config.VLess->Node), Text("cycle", config.Cycle),
             Text("metrics", orNone(config.Metrics->Listen)));
}

}  // namespace skerro::config
