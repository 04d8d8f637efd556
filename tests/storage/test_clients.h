#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "storage/client.h"
#include "storage/direct_dialer.h"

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

// Waits until `done` holds; false after `timeout`.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace skerro::testing
