#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "storage/client.h"
#include "storage/direct_dialer.h"
#include "storage/redis.h"
#include "storage/sentinel.h"
#include "tests/support/eventually.h"
#include "tests/support/sentinel_group.h"

// Store clients for the tests, made as the daemon makes them; link skerro_storage to use them.
namespace skerro::testing {

// A store client that dials directly, with a pool of `poolSize`, logging to `logger`.
inline std::shared_ptr<storage::Client> DirectClient(
    std::string address, std::string password = "", std::size_t poolSize = 10,
    std::shared_ptr<logger::Logger> logger = nullptr) {
    storage::Client::Options options;
    options.address = std::move(address);
    options.password = std::move(password);
    options.pool.size = poolSize;
    options.logger = std::move(logger);
    return std::make_shared<storage::Client>(std::make_shared<storage::DirectDialer>(),
                                             std::move(options));
}

// How a store client reaches the master through Sentinels.
struct SentinelClientOptions {
    std::vector<std::string> sentinels;
    std::string master = SentinelGroup::kMaster;
    std::string proxy{};  // empty: direct
    std::string password{};
    std::string sentinelPassword{};
    std::string replicaTimeout = "1s";
    storage::SentinelDisagreementObserver disagreement{};
};

// A store client made by NewRedis whose connections go to the master the Sentinels name; its
// endpoint is an address where nothing listens.
inline std::shared_ptr<storage::Client> SentinelClient(std::shared_ptr<logger::Logger> logger,
                                                       SentinelClientOptions options) {
    storage::Config config;
    config.Endpoint = "127.0.0.1:1";
    config.Proxy = std::move(options.proxy);
    config.Password = std::move(options.password);
    config.Sentinel = {.Addresses = std::move(options.sentinels),
                       .Master = std::move(options.master),
                       .Password = std::move(options.sentinelPassword),
                       .ReplicaTimeout = std::move(options.replicaTimeout)};
    return storage::NewRedis(config, std::move(logger), std::move(options.disagreement)).value();
}

}  // namespace skerro::testing
