#pragma once

#include <memory>
#include <string>

#include "storage/client.h"
#include "storage/direct_dialer.h"
#include "tests/support/eventually.h"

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

}  // namespace skerro::testing
