#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

namespace skerro::testing {

// The built daemon run as an operator runs it, with JSON log lines on its standard output.
class Daemon {
public:
    // Starts build/skerro with a clean environment plus `environment` ("NAME=value").
    explicit Daemon(std::vector<std::string> environment);

    // Waits until `count` entries with this message have been logged.
    bool WaitFor(std::string_view message, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The logged entries with this message, whole.
    std::vector<std::string> Entries(std::string_view message) const;

    ChildProcess& Process() { return process_; }

private:
    ChildProcess process_;
};

// The settings that point the daemon at a store and a proxy API, with JSON lines and `cycle`.
std::vector<std::string> DaemonEnvironment(const std::string& store, const std::string& proxyApi,
                                           const std::string& cycle,
                                           const std::string& socksProxy = "");

// The user key and the dashed UUID of test user `n`.
std::string UserKey(int n);
std::string UserUUID(int n);

}  // namespace skerro::testing
