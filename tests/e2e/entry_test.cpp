// The built daemon as an operator runs it: configuration failures, and the stop signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "config/usage.h"
#include "tests/e2e/daemon.h"
#include "tests/support/child_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_directory.h"
#include "tests/support/xray_standin.h"

namespace skerro {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::ContainsRegex;
using testing::Daemon;
using testing::Eventually;
using ::testing::IsEmpty;
using testing::UserEmail;
using testing::UserKey;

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

// Settings that no start can work with end it at once, with status 1 and the fatal line whose
// error names the setting, and what to write instead or where.
TEST(EntryTest, SettingsThatCannotWorkEndTheStartNamingWhatToSet) {
    struct Case {
        std::vector<std::string> settings;
        std::string fatal;
        std::string error;  // the start of the line's error, as JSON writes it
    };
    const Case cases[] = {
        {{"VLESS_COUNTERS=cumulative"},
         "failed to set up counters",
         "vless.node must name this node when vless.counters is \\\"cumulative\\\": set "
         "VLESS_NODE in /etc/default/skerro, or vless.node in /etc/skerro/config"},
        {{"CYCLE=5min"},
         "failed to parse cycle interval",
         "invalid duration \\\"5min\\\": unknown unit \\\"min\\\" (units: ns, us, "},
        // Read, and refused, without Sentinels too.
        {{"STORAGE_SENTINEL_REPLICAS=one"},
         "invalid store settings",
         "storage.sentinel.replicas \\\"one\\\": not a count of replicas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fatal);
        std::vector<std::string> environment =
            testing::DaemonEnvironment("127.0.0.1:1", "127.0.0.1:1", "1h");
        environment.insert(environment.end(), c.settings.begin(), c.settings.end());
        Daemon daemon(environment);
        EXPECT_EQ(daemon.Process().WaitForExit(10s), 1);
        const std::vector<std::string> fatal = daemon.Entries(c.fatal);
        ASSERT_THAT(fatal, ::testing::SizeIs(1)) << daemon.Process().Output();
        EXPECT_THAT(fatal[0], ::testing::HasSubstr("\"error\":\"" + c.error));
        EXPECT_THAT(daemon.Entries("registering users"), IsEmpty());
    }
}

TEST(EntryTest, HelpPrintsTheUsageAndEndsWithStatusZero) {
    // A store it would list the users of, were it started.
    testing::RedisServer redis;
    const auto connections = [&redis] {
        const std::string stats = redis.Cli({"INFO", "stats"});
        const std::string field = "total_connections_received:";
        return std::stoi(stats.substr(stats.find(field) + field.size()));
    };
    const int before = connections();
    for (const char* asking : {"--help", "-h"}) {
        SCOPED_TRACE(asking);
        ChildProcess daemon(
            {.argv = {SKERRO_BINARY, "ignored", asking},
             .environment = {"PATH=/usr/bin:/bin", "STORAGE_ENDPOINT=" + redis.Address(),
                             "STORAGE_PROXY=", "VLESS_ENDPOINT=127.0.0.1:1"}});
        EXPECT_EQ(daemon.WaitForExit(10s), 0);
        EXPECT_EQ(daemon.Output(), config::Usage());
        EXPECT_EQ(daemon.ErrorOutput(), "");
    }
    // The daemon was never started: only the count's own clients have talked to the store.
    EXPECT_EQ(connections(), before + 1);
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

// A daemon started without some of its standard descriptors opens files all the same (the usage
// journal first): none of them may take a closed descriptor's number and with it the log lines.
// Usage carried in the journal at a stop is charged by the next start, in full.
TEST(EntryTest, ClosedStandardDescriptorsLeaveTheJournalAJournal) {
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1}, {0, 1, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        testing::RedisServer redis;
        testing::XrayStandin xray;
        const testing::TempDirectory scratch("descriptors");
        const std::string journal = scratch.File("usage");
        redis.Cli({"SADD", "vless_users", UserKey(1)});
        redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(1), "100"});
        redis.Cli({"HSET", "proxy_quota_left", UserKey(1), "100"});
        std::vector<std::string> environment =
            testing::DaemonEnvironment(redis.Address(), xray.Address(), "200ms");
        environment.push_back("STORAGE_JOURNAL=" + journal);

        {
            Daemon blind(environment, {.closedDescriptors = closed});
            ASSERT_TRUE(Eventually([&] { return xray.Users().size() == 1; }));
            // The store refuses every charge, so the usage stays carried, in the journal.
            redis.Cli({"CONFIG", "SET", "maxmemory", "1"});
            xray.AddTraffic(UserEmail(1), 5 * 1'048'576, 0);
            ASSERT_TRUE(Eventually(
                [&] { return xray.Counter(testing::UplinkCounter(UserEmail(1))) == 0; }));
            ASSERT_TRUE(blind.Process().WaitForHandler(SIGTERM, 10s));
            blind.Process().Signal(SIGTERM);
            EXPECT_EQ(blind.Process().WaitForExit(20s), 0);
        }
        EXPECT_EQ(redis.Cli({"HGET", "proxy_quota_left", UserKey(1)}), "100");

        redis.Cli({"CONFIG", "SET", "maxmemory", "0"});
        Daemon next(environment);
        ASSERT_TRUE(next.WaitFor("ready to accept vless connections..."))
            << next.Process().ErrorOutput();
        EXPECT_TRUE(Eventually([&] {
            return redis.Cli({"HGET", "proxy_quota_left", UserKey(1)}) == "95";
        })) << next.Process().Output();
        EXPECT_EQ(redis.Cli({"HGET", "proxy_daily_quota_left", UserKey(1)}), "95");
        EXPECT_THAT(next.Entries("failed to read usage journal"), IsEmpty());
        EXPECT_THAT(next.Entries("unsettled usage"), IsEmpty());
        testing::StopWithStatusZero(next);
    }
}

}  // namespace
}  // namespace skerro
