// The built daemon as an operator runs it: configuration failures, and the stop signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/child_process.h"
#include "tests/support/redis_server.h"

namespace skerro {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::ContainsRegex;

ChildProcess startDaemon(std::vector<std::string> environment) {
    environment.push_back("PATH=/usr/bin:/bin");
    return ChildProcess(
        {.argv = {SKERRO_BINARY, "ignored", "--arguments"}, .environment = std::move(environment)});
}

TEST(EntryTest, BadConfigurationEndsWithADatedLineAndStatusOne) {
    ChildProcess daemon = startDaemon({"LOGGER_DEBUG=yes", "STORAGE=5"});
    EXPECT_EQ(daemon.WaitForExit(10s), 1);
    EXPECT_THAT(daemon.ErrorOutput(),
                ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error "
                              "unmarshalling config: 2 error\\(s\\) decoding:\n\n"
                              "\\* 'logger.debug' cannot parse \"yes\" as a boolean\n"
                              "\\* 'storage' expected a mapping, got text\n$"));
    EXPECT_EQ(daemon.Output(), "");
}

TEST(EntryTest, StopSignalsEndWithStatusZero) {
    // A store to subscribe to; the proxy API may stay away.
    testing::RedisServer redis;
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        ChildProcess daemon = startDaemon({"STORAGE_ENDPOINT=" + redis.Address(),
                                           "STORAGE_PROXY=", "VLESS_ENDPOINT=127.0.0.1:1"});
        ASSERT_TRUE(daemon.WaitForHandler(signal, 10s)) << daemon.Output() << daemon.ErrorOutput();
        daemon.Signal(signal);
        EXPECT_EQ(daemon.WaitForExit(10s), 0);
        EXPECT_EQ(daemon.ErrorOutput(), "");
    }
}

}  // namespace
}  // namespace skerro
