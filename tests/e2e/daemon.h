#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/users.h"

namespace skerro::testing {

// How a Daemon is started, where it differs from an operator's plain start.
struct DaemonOptions {
    std::string program = SKERRO_BINARY;   // another build of it (a stripped copy)
    std::vector<int> closedDescriptors{};  // standard descriptors (0, 1, 2) it starts without
    int descriptorLimit = 0;  // its RLIMIT_NOFILE, soft and hard, as `ulimit -n`; 0: inherited
};

// The built daemon run as an operator runs it, with JSON log lines on its standard output.
class Daemon {
public:
    // Starts build/skerro with a clean environment plus `environment` ("NAME=value").
    explicit Daemon(std::vector<std::string> environment, DaemonOptions options = {});

    // Waits until `count` entries with this message have been logged (under the debug preset's
    // key, as the daemon logs by default).
    bool WaitFor(std::string_view message, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The logged entries with this message, whole, under either message key.
    std::vector<std::string> Entries(std::string_view message) const;

    ChildProcess& Process() { return process_; }

private:
    ChildProcess process_;
};

// The settings that point the daemon at a store and a proxy API, with JSON lines and `cycle`.
std::vector<std::string> DaemonEnvironment(const std::string& store, const std::string& proxyApi,
                                           const std::string& cycle,
                                           const std::string& socksProxy = "");

// Sends SIGTERM once the daemon handles it; a test failure unless it ends with status 0.
void StopWithStatusZero(Daemon& daemon);

}  // namespace skerro::testing
