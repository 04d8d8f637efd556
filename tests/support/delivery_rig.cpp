/*
 * Builds a delivery Manager and what it stands on, each piece made from the one before: the
 * store's address, the client, the repository, the proxy API, then the Manager. The rig keeps its
 * own handles on these pieces, so that a test can reach them after the Manager has been built.
 */
#include "tests/support/delivery_rig.h"

#include <stdexcept>

#include "delivery/vless/proxy/proxy_api.h"
#include "storage/redis.h"

namespace skerro::testing {

std::shared_ptr<const delivery::vless::Config> DeliveryConfig() {
    return std::make_shared<delivery::vless::Config>(
        delivery::vless::Config{.Flow = "",
                                .Inbound = "vless-inbound",
                                .Endpoint = "",
                                .Identifier = "nuvlat",
                                .Encryption = "none"});
}

DeliveryRig::DeliveryRig(std::shared_ptr<logger::Logger> logger, Options options)
    : config_(std::move(options.config)) {
    std::string store = std::move(options.store);
    // An address given by the test wins: redis_ and relay_ then stay empty, and `relayed` has no
    // effect.
    if (store.empty()) {
        // With an append-only file, as the guide asks: the store client says nothing of it.
        redis_.emplace(RedisServer::Options{.appendOnly = true});
        store = redis_->Address();
        if (options.relayed) {
            relay_.emplace(redis_->Port(), Relay::Options{});
            store = relay_->Address();
        }
    }
    client_ =
        storage::NewRedis({.Endpoint = store, .Password = "", .Proxy = "", .Journal = ""}, logger)
            .value();
    repo_ = std::make_shared<repository::Repository>(repository::NewRepository(client_));

    std::unique_ptr<delivery::vless::ProxyApi> proxy;
    if (options.proxy == Proxy::kFake) {
        auto fake = std::make_unique<delivery::vless::FakeProxyApi>(options.latency);
        // The plain pointer must be taken before the move, since ownership passes on to the
        // Manager; it is good for as long as the Manager lives.
        fake_ = fake.get();
        proxy = std::move(fake);
    } else {
        standin_.emplace();
        // The settings are shared and const, so the endpoint goes into a copy and the caller's
        // object stays as it was.
        auto config = std::make_shared<delivery::vless::Config>(*config_);
        config->Endpoint = standin_->Address();
        config_ = std::move(config);
        auto channel = delivery::vless::NewGrpcProxyApi(config_->Endpoint);
        if (!channel) throw std::runtime_error(channel.error().message);
        proxy = *std::move(channel);
    }
    manager_ =
        std::make_shared<delivery::vless::Manager>(config_, std::move(logger), repo_, options.cycle,
                                                   std::move(proxy), std::move(options.manager));
}

}  // namespace skerro::testing
