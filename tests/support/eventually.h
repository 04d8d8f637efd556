#pragma once

#include <chrono>
#include <thread>

namespace skerro::testing {

// Polls `condition` every `poll` until it holds: true then, false once `timeout` has passed. The
// defaults suit a condition that asks a server or another process; a test that waits for its own
// threads may look more often and give up sooner.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace skerro::testing
