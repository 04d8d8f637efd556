/*
 * Starts the built daemon as a child process and reads it through its captured output. The
 * constructor turns the options into a command line and completes the environment, and from then
 * on the ChildProcess holds all the state. Waiting and searching both go by the message text of
 * the JSON log lines, so they depend on the LOGGER_ENCODE=json that DaemonEnvironment sets.
 */
#include "tests/e2e/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/log_lines.h"

namespace skerro::testing {
namespace {

std::vector<std::string> withPath(std::vector<std::string> environment) {
    environment.push_back("PATH=/usr/bin:/bin");
    return environment;
}

// The command line that starts `options.program`, under prlimit(1) for a descriptor limit of
// its own from its first instruction on.
std::vector<std::string> commandLine(DaemonOptions& options) {
    // Only the program is moved out of the options, so the constructor can still move
    // closedDescriptors from them afterwards.
    if (options.descriptorLimit == 0) return {std::move(options.program)};
    const std::string limit = std::to_string(options.descriptorLimit);
    return {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, std::move(options.program)};
}

}  // namespace

Daemon::Daemon(std::vector<std::string> environment, DaemonOptions options)
    : process_({.argv = commandLine(options),
                .environment = withPath(std::move(environment)),
                .closedDescriptors = std::move(options.closedDescriptors)}) {}

bool Daemon::WaitFor(std::string_view message, int count, std::chrono::milliseconds timeout) {
    return process_.WaitForOutput(JsonText("M", message), timeout, count);
}

std::vector<std::string> Daemon::Entries(std::string_view message) const {
    return WithMessage(process_.Output(), message);
}

std::vector<std::string> DaemonEnvironment(const std::string& store, const std::string& proxyApi,
                                           const std::string& cycle,
                                           const std::string& socksProxy) {
    return {"STORAGE_ENDPOINT=" + store, "STORAGE_PROXY=" + socksProxy,
            "VLESS_ENDPOINT=" + proxyApi, "CYCLE=" + cycle, "LOGGER_ENCODE=json"};
}

void StopWithStatusZero(Daemon& daemon) {
    // Before its handler is in place, SIGTERM would kill the daemon by default and the status
    // would not be 0. A failed assertion leaves this function but not the calling test.
    ASSERT_TRUE(daemon.Process().WaitForHandler(SIGTERM, std::chrono::seconds(10)));
    daemon.Process().Signal(SIGTERM);
    EXPECT_EQ(daemon.Process().WaitForExit(std::chrono::seconds(10)), 0);
}

}  // namespace skerro::testing
