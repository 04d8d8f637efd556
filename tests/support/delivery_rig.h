#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "delivery/vless/config.h"
#include "delivery/vless/manager.h"
#include "logger/logger.h"
#include "repository/repository.h"
#include "storage/client.h"
#include "tests/delivery/fake_proxy_api.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {

// The settings of a delivery to the inbound "vless-inbound" under the identifier "nuvlat", which
// UserEmail(n) follows.
std::shared_ptr<const delivery::vless::Config> DeliveryConfig();

// A Manager over a real store client and its repository, and a proxy API that the test looks
// into: what the delivery's tests set up. The store is a redis-server of the rig's own, reached
// directly or through a Relay, or one at an address the test gives (a FakeRedis); the proxy API
// is the FakeProxyApi in memory or the in-process stand-in over gRPC.
class DeliveryRig {
public:
    enum class Proxy { kFake, kStandin };

    struct Options {
        std::string store{};   // host:port of the test's own store; empty: a redis-server
        bool relayed = false;  // the redis-server reached through a Relay
        Proxy proxy = Proxy::kFake;
        std::chrono::microseconds latency{};  // of each call to the fake
        std::shared_ptr<const delivery::vless::Config> config = DeliveryConfig();
        std::chrono::nanoseconds cycle = std::chrono::hours(1);
        delivery::vless::ManagerOptions manager{};
    };

    // Starts what `options` asks for and makes the Manager, which logs to `logger`; with the
    // stand-in, its settings name the stand-in's address as the endpoint. Throws
    // std::runtime_error when a server does not start or no channel can be made.
    DeliveryRig(std::shared_ptr<logger::Logger> logger, Options options);
    DeliveryRig(const DeliveryRig&) = delete;
    DeliveryRig& operator=(const DeliveryRig&) = delete;

    // The parts; one that the options left out throws std::bad_optional_access.
    RedisServer& Redis() { return redis_.value(); }
    Relay& StoreRelay() { return relay_.value(); }
    delivery::vless::FakeProxyApi& Fake() const { return *fake_.value(); }
    InProcessXrayStandin& Standin() { return standin_.value(); }
    const std::shared_ptr<storage::Client>& Client() const { return client_; }
    const std::shared_ptr<repository::Repository>& Repo() const { return repo_; }
    const std::shared_ptr<delivery::vless::Manager>& Manager() const { return manager_; }
    const delivery::vless::Config& Config() const { return *config_; }

private:
    std::shared_ptr<const delivery::vless::Config> config_;
    std::optional<RedisServer> redis_;
    std::optional<Relay> relay_;
    std::optional<InProcessXrayStandin> standin_;
    std::shared_ptr<storage::Client> client_;
    std::shared_ptr<repository::Repository> repo_;
    std::optional<delivery::vless::FakeProxyApi*> fake_;  // owned by the Manager
    std::shared_ptr<delivery::vless::Manager> manager_;   // last: it uses everything above
};

}  // namespace skerro::testing
