#pragma once

#include <memory>
#include <string>

#include "storage/client.h"
#include "storage/direct_dialer.h"
#include "tests/support/eventually.h"

namespace skerro::testing {

// A store client that dials directly, with a pool of `poolSize`.
inline std::shared_ptr<storage::Client> DirectClient(std::string address, std::string password = "",
                                                     std::size_t poolSize = 10) {
    storage::Client::Options options;
    options.address = std::move(address);
    options.password = std::move(password);
    options.pool.size = poolSize;
    return std::make_shared<storage::Client>(std::make_shared<storage::DirectDialer>(),
                                             std::move(options));
}

}  // namespace skerro::testing
