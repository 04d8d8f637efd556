// The store's settings checked on the first connection to a server: each one that loses charges
// logged once, at error level, naming the setting to change; a server that will not show them
// said so once.
#include "storage/store_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/redis.h"
#include "tests/storage/captured_log.h"
#include "tests/support/redis_server.h"

namespace skerro::storage {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// These texts must match the logged messages exactly, since settingLines compares the whole
// message.
constexpr std::string_view kEviction = "store may evict charge records";
constexpr std::string_view kNoAppendOnlyFile =
    "store keeps no append-only file: a crash loses recent charges";
constexpr std::string_view kNotChecked =
    "store settings not checked: INFO refused (eviction policy and append-only file)";

std::vector<std::string> settingLines(const testing::CapturedLog& log, std::string_view message) {
    std::vector<std::string> found;
    // Both quotes are part of the search, so a longer message that merely starts with this text is
    // not counted.
    const std::string member = "\"msg\":\"" + std::string(message) + "\"";
    for (const std::string& line : log.Lines()) {
        if (line.find(member) != std::string::npos) found.push_back(line);
    }
    return found;
}

// What the daemon gives the client with cumulative counters, as main.cpp words it.
const EvictionStake kStake{.keys = "skerro:counters:n1", .atStake = "the node's record"};

// Every client here gets kStake, whose two texts must come back in the eviction line as keys and
// at_stake.
std::shared_ptr<Client> clientOf(const testing::RedisServer& server,
                                 const testing::CapturedLog& log) {
    Config config;
    config.Endpoint = server.Address();
    config.Proxy = "";
    return NewRedis(config, log.Logger(), {}, kStake).value();
}

TEST(StoreSettings, EachRiskIsLoggedOnceOnTheFirstConnection) {
    // The two risks are judged separately: the first case expects both lines, the others neither.
    struct Case {
        const char* name;
        std::vector<std::string> config;
        bool appendOnly;
        bool evictionLogged;
    };
    // Eviction needs both a memory limit and a policy that evicts. That is why noeviction under a
    // limit stays quiet, and so does allkeys-lru with no limit set.
    const Case cases[] = {
        {"volatile-lru under a limit, no append-only file",
         {"maxmemory 100mb", "maxmemory-policy volatile-lru"},
         false,
         true},
        {"noeviction under a limit, an append-only file",
         {"maxmemory 100mb", "maxmemory-policy noeviction"},
         true,
         false},
        {"allkeys-lru without a limit, an append-only file",
         {"maxmemory-policy allkeys-lru"},
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and log for each case, so an earlier check cannot hide a line. The client
        // is declared last and destroyed first, while both still exist.
        testing::RedisServer server({.config = c.config, .appendOnly = c.appendOnly});
        testing::CapturedLog log;
        auto client = clientOf(server, log);
        // Two connections at once, then more: the server is checked once.
        auto first = client->Do({"PING"});
        ASSERT_TRUE(first.has_value()) << first.error().message;
        // PING in the Redis wire format: an array of one element, a string of 4 bytes. Pipeline
        // takes commands already encoded, unlike Do.
        std::vector<std::string> commands(2, "*1\r\n$4\r\nPING\r\n");
        // The replies are dropped on purpose; these calls only give the client further chances to
        // log a second time.
        for (int n = 0; n < 3; ++n) (void)client->Pipeline(commands);

        auto eviction = settingLines(log, kEviction);
        if (c.evictionLogged) {
            // A size of 1 does two jobs: it proves that the line was not repeated, and it guards
            // the index below.
            ASSERT_THAT(eviction, SizeIs(1));
            EXPECT_THAT(eviction[0],
                        AllOf(HasSubstr("\"level\":\"ERROR\""),
                              HasSubstr("\"address\":\"" + server.Address() + "\""),
                              HasSubstr("\"maxmemory_policy\":\"volatile-lru\""),
                              HasSubstr("\"keys\":\"skerro:counters:n1\""),
                              HasSubstr("\"at_stake\":\"the node's record\""),
                              HasSubstr("\"setting\":\"maxmemory-policy noeviction\"")));
        } else {
            EXPECT_THAT(eviction, IsEmpty());
        }
        auto appendOnly = settingLines(log, kNoAppendOnlyFile);
        if (!c.appendOnly) {
            ASSERT_THAT(appendOnly, SizeIs(1));
            // The line names the setting in the form used in the server's configuration, ready to
            // be copied.
            EXPECT_THAT(appendOnly[0], AllOf(HasSubstr("\"level\":\"ERROR\""),
                                             HasSubstr("\"setting\":\"appendonly yes\"")));
        } else {
            EXPECT_THAT(appendOnly, IsEmpty());
        }
        // INFO is permitted on these servers, so a quiet log means the settings were read and
        // found good, not that the check was skipped.
        EXPECT_THAT(settingLines(log, kNotChecked), IsEmpty());
    }
}

TEST(StoreSettings, AStoreThatRefusesInfoIsSaidOnceAndStillUsed) {
    testing::RedisServer server({.config = {"maxmemory 100mb", "maxmemory-policy volatile-lru"}});
    // Takes only INFO away from the default user, which the client logs in as; SET and GET keep
    // working.
    server.Cli({"ACL", "SETUSER", "default", "-info"});
    testing::CapturedLog log;
    auto client = clientOf(server, log);
    // Three writes give the check three chances to log again, and each must succeed in spite of
    // the refusal.
    for (int n = 0; n < 3; ++n) {
        auto set = client->Do({"SET", "k", std::to_string(n)});
        ASSERT_TRUE(set.has_value()) << set.error().message;
    }
    auto refused = settingLines(log, kNotChecked);
    ASSERT_THAT(refused, SizeIs(1));
    // A warning and not an error, because no risk has been established. NOPERM is the server's own
    // error code, passed on so that the cause can be seen.
    EXPECT_THAT(refused[0], AllOf(HasSubstr("\"level\":\"WARN\""), HasSubstr("NOPERM")));
    // This server's policy would be reported if it could be read; unread settings must not be
    // presented as a finding.
    EXPECT_THAT(settingLines(log, kEviction), IsEmpty());
    // The last value written was 2, so the writes did reach the server.
    EXPECT_EQ(server.Cli({"GET", "k"}), "2");
}

TEST(StoreSettings, ReadsInfoLines) {
    // The persistence section comes first, the memory section second. The input includes headings
    // and maxmemory_human, which begins like maxmemory: keys must match up to the colon, or
    // 100.00M could be taken for the limit. 104857600 is 100 * 1024 * 1024.
    const StoreSettings settings = ParseStoreSettings(
        "# Persistence\r\nloading:0\r\naof_enabled:1\r\n",
        "# Memory\r\nmaxmemory:104857600\r\nmaxmemory_human:100.00M\r\nmaxmemory_policy:"
        "volatile-lru\r\n");
    EXPECT_TRUE(settings.appendOnly);
    EXPECT_EQ(settings.maxMemory, 104857600u);
    EXPECT_EQ(settings.evictionPolicy, "volatile-lru");
    // Without any lines the result is no append-only file and a limit of 0, so missing keys are
    // not a parse failure.
    const StoreSettings empty = ParseStoreSettings("", "");
    EXPECT_FALSE(empty.appendOnly);
    EXPECT_EQ(empty.maxMemory, 0u);
}

}  // namespace
}  // namespace skerro::storage
