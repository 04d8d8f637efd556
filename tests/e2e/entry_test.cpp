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

ChildProcess startDaemon(std::vector<std::string> environment, bool outputReaderGone = false) {
    environment.push_back("PATH=/usr/bin:/bin");
    return ChildProcess({.argv = {SKERRO_BINARY, "ignored", "--arguments"},
                         .environment = std::move(environment),
                         .outputReaderGone = outputReaderGone});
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

TEST(EntryTest, OutputWithoutAReaderCostsTheLinesNotTheDaemon) {
    testing::RedisServer redis;
    ChildProcess daemon =
        startDaemon({"STORAGE_ENDPOINT=" + redis.Address(),
                     "STORAGE_PROXY=", "VLESS_ENDPOINT=127.0.0.1:1", "LOGGER_ENCODE=json"},
                    /*outputReaderGone=*/true);
    // Start-up logs its lines before it waits for a stop signal.
    ASSERT_TRUE(daemon.WaitForHandler(SIGTERM, 10s)) << daemon.WaitForExit(0s).value_or(-1);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(10s), 0);
    // One report per lost line, and nothing else.
    const std::string errors = daemon.ErrorOutput();
    EXPECT_THAT(errors,
                ::testing::MatchesRegex("([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{4}) "
                                        "write error: Broken pipe\n){2,}"));
}

}  // namespace
}  // namespace skerro
