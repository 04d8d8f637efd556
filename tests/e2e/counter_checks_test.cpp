// Cumulative counters on an operator's worst days, with the built daemon, a real redis-server and
// the proxy-API stand-in, each case in the books' terms: what the proxy counted, what was charged
// to the quota counters, and what the daemon said. Nothing is ever charged twice; what cannot be
// charged is said.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/redis_server.h"
#include "tests/support/users.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr int kUsers = 2;
constexpr double kQuota = 1'000'000;

class CounterChecksTest : public ::testing::Test {
protected:
    CounterChecksTest() {
        for (int user = 0; user < kUsers; ++user) {
            redis_.Cli({"SADD", "vless_users", UserKey(user)});
            redis_.Cli({"HSET", "proxy_daily_quota_left", UserKey(user), "1000000"});
            redis_.Cli({"HSET", "proxy_quota_left", UserKey(user), "1000000"});
        }
    }

    // A daemon of the node "edge" reading `proxy` with counters of the mode given, each cycle a
    // second.
    std::unique_ptr<Daemon> daemon(const XrayStandin& proxy,
                                   const std::string& counters = "cumulative") {
        auto environment = DaemonEnvironment(redis_.Address(), proxy.Address(), "1s");
        environment.insert(environment.end(),
                           {"VLESS_COUNTERS=" + counters, "VLESS_NODE=edge"});
        auto started = std::make_unique<Daemon>(environment);
        EXPECT_TRUE(started->WaitFor("ready to accept vless connections..."));
        return started;
    }

    // Mebibytes charged to a user, as both quota counters agree, read in one step.
    double charged(int user) {
        const std::string both = redis_.Cli(
            {"EVAL",
             "return {redis.call('HGET', KEYS[1], ARGV[1]), redis.call('HGET', KEYS[2], ARGV[1])}",
             "2", "proxy_daily_quota_left", "proxy_quota_left", UserKey(user)});
        const std::size_t line = both.find('\n');
        const double daily = kQuota - std::stod(both.substr(0, line));
        const double total = kQuota - std::stod(both.substr(line + 1));
        EXPECT_EQ(daily, total) << user;
        return total;
    }

    // Traffic for user 0: `mebibytes` in all, half each way.
    void count(XrayStandin& proxy, double mebibytes) {
        const auto half = static_cast<std::int64_t>(mebibytes * kMebibyte / 2);
        proxy.AddTraffic(UserEmail(0), half, half);
        counted_ += mebibytes;
    }

    // Waits until user 0 is charged `mebibytes`, and a few cycles more for a charge too many.
    bool chargedExactly(double mebibytes) {
        if (!Eventually([&] { return charged(0) >= mebibytes; }, 20s)) return false;
        std::this_thread::sleep_for(2500ms);
        return charged(0) == mebibytes;
    }

    RedisServer redis_{RedisServer::Options{.appendOnly = true}};
    double counted_ = 0;
};

TEST_F(CounterChecksTest, TwoProxiesGivenOneNodesNameAreNeverBothCharged) {
    XrayStandin first;
    auto firstDaemon = daemon(first);
    count(first, 4);
    ASSERT_TRUE(chargedExactly(4));
    // A copied configuration: another machine's proxy under the same name.
    XrayStandin second;
    auto secondDaemon = daemon(second);
    count(second, 8);
    ASSERT_TRUE(secondDaemon->WaitFor("another daemon holds the node"));
    count(first, 2);
    EXPECT_TRUE(chargedExactly(6));  // the first proxy's traffic alone
    const auto told = secondDaemon->Entries("another daemon holds the node");
    ASSERT_THAT(told, SizeIs(1));
    EXPECT_NE(LogField(told[0], "holder"), LogField(told[0], "instance"));
    EXPECT_THAT(LogField(told[0], "holder").value_or(""), ::testing::HasSubstr("pid="));
    EXPECT_THAT(firstDaemon->Entries("proxy restarted: what it counted since the last cycle is lost"),
                IsEmpty());
    StopWithStatusZero(*secondDaemon);
    StopWithStatusZero(*firstDaemon);
}

TEST_F(CounterChecksTest, ARollingUpdateChargesNothingTwiceAndLosesNothing) {
    XrayStandin proxy;
    auto old = daemon(proxy);
    count(proxy, 4);
    ASSERT_TRUE(chargedExactly(4));
    // The new instance starts before the old one ends.
    auto next = daemon(proxy);
    ASSERT_TRUE(next->WaitFor("another daemon holds the node"));
    count(proxy, 2);
    ASSERT_TRUE(chargedExactly(6));
    StopWithStatusZero(*old);
    count(proxy, 3);
    ASSERT_TRUE(next->WaitFor("holding the node"));
    EXPECT_TRUE(chargedExactly(counted_));
    StopWithStatusZero(*next);
}

TEST_F(CounterChecksTest, ValuesDeletedAreNeverChargedAgainAndWhatGoesUnchargedIsSaid) {
    XrayStandin proxy;
    auto node = daemon(proxy);
    count(proxy, 10);
    ASSERT_TRUE(chargedExactly(10));
    // An operator, or an allkeys eviction, deletes the node's values.
    redis_.Cli({"DEL", "skerro:counters:edge"});
    ASSERT_TRUE(node->WaitFor(
        "counter values of this node were lost: what its counters hold is not charged"));
    count(proxy, 2);
    EXPECT_TRUE(chargedExactly(12));
    const auto said =
        node->Entries("counter values of this node were lost: what its counters hold is not charged");
    ASSERT_THAT(said, SizeIs(1));
    EXPECT_EQ(LogField(said[0], "usage"), "10");
    StopWithStatusZero(*node);
}

TEST_F(CounterChecksTest, AStoreBackFromAnOlderSnapshotIsChargedAgainWhatItLost) {
    XrayStandin proxy;
    auto node = daemon(proxy);
    count(proxy, 4);
    ASSERT_TRUE(chargedExactly(4));
    // The append-only file stops here: what comes next is in memory alone.
    redis_.Cli({"CONFIG", "SET", "appendonly", "no"});
    count(proxy, 3);
    ASSERT_TRUE(chargedExactly(7));
    // A crash, and a start from the file: the last charges and their values are gone, while the
    // user's counters move no more.
    redis_.Stop();
    redis_.Start();
    EXPECT_TRUE(chargedExactly(7));
    EXPECT_THAT(node->Entries("store lost charges it had confirmed: every user is charged again "
                              "from the values it kept"),
                SizeIs(1));
    StopWithStatusZero(*node);
}

TEST_F(CounterChecksTest, ARestartBetweenTheFiguresAndTheQueryIsOneRestartChargedOnce) {
    XrayStandin proxy;
    auto node = daemon(proxy);
    count(proxy, 4);
    ASSERT_TRUE(chargedExactly(4));
    // The old run counts 3 more that no cycle reads: lost with it, and said.
    count(proxy, 3);
    proxy.RestartAfterNextSysStats();
    ASSERT_TRUE(node->WaitFor("proxy restarted: what it counted since the last cycle is lost"));
    ASSERT_TRUE(Eventually([&] { return proxy.Emails().size() == static_cast<std::size_t>(kUsers); }));
    count(proxy, 2);
    EXPECT_TRUE(chargedExactly(6));
    EXPECT_THAT(node->Entries("proxy restarted: what it counted since the last cycle is lost"),
                SizeIs(1));
    StopWithStatusZero(*node);
}

TEST_F(CounterChecksTest, RestartsSecondsApartBehindAKeptConnectionEachBringTheUsersBack) {
    XrayStandin proxy;
    auto node = daemon(proxy);
    count(proxy, 1);
    ASSERT_TRUE(chargedExactly(1));
    // Each run lives a few seconds: long enough that its figures tell it from the next one's.
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        proxy.Restart();
        ASSERT_TRUE(Eventually(
            [&] { return proxy.Emails().size() == static_cast<std::size_t>(kUsers); }, 10s));
        count(proxy, 1);
        EXPECT_TRUE(chargedExactly(1 + restart));
    }
    EXPECT_THAT(node->Entries("users added again to the restarted proxy"), SizeIs(2));
    EXPECT_THAT(node->Entries("proxy api connection back"), IsEmpty());
    StopWithStatusZero(*node);
}

TEST_F(CounterChecksTest, AReaderThatResetsTheCountersTakesOnlyWhatItReadAndIsSaid) {
    XrayStandin proxy;
    auto node = daemon(proxy);
    count(proxy, 10);
    ASSERT_TRUE(chargedExactly(10));
    count(proxy, 6);
    // A panel reads with reset: the 6 it takes are its own, never charged here.
    std::int64_t taken = 0;
    for (const auto& [name, value] : proxy.ReadWithReset("@nuvlat")) taken += value;
    ASSERT_EQ(taken, 16 * kMebibyte);
    count(proxy, 4);
    EXPECT_TRUE(chargedExactly(14));
    ASSERT_TRUE(node->WaitFor("counters went back: another reader resets them"));
    StopWithStatusZero(*node);
}

TEST_F(CounterChecksTest, SwitchingToResetAndBackChargesEveryByteOnce) {
    XrayStandin proxy;
    auto cumulative = daemon(proxy);
    count(proxy, 4);
    ASSERT_TRUE(chargedExactly(4));
    StopWithStatusZero(*cumulative);
    count(proxy, 6);
    auto reset = daemon(proxy, "reset");
    EXPECT_TRUE(chargedExactly(10));
    EXPECT_THAT(redis_.Cli({"EXISTS", "skerro:counters:edge", "skerro:node:edge"}), "0");
    count(proxy, 5);
    ASSERT_TRUE(chargedExactly(15));
    StopWithStatusZero(*reset);
    count(proxy, 10);
    auto again = daemon(proxy);
    EXPECT_TRUE(chargedExactly(25));
    EXPECT_EQ(counted_, 25);
    StopWithStatusZero(*again);
}

}  // namespace
}  // namespace skerro::testing
