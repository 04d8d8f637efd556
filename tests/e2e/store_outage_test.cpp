// The built daemon through a store that is cut off or down for a while: it never exits, /healthz
// and the subscription gauge tell the outage with its reason, and once the store is back the
// subscription is made again and the users are reconciled with it, so that a user stored and
// one deleted while the daemon could not hear of it end as the store has them. Usage read
// meanwhile is charged once the store takes it. A store killed keeps what it answered only with
// its append-only file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/e2e/daemon.h"
#include "tests/e2e/proxy_restart_support.h"
#include "tests/support/free_port.h"
#include "tests/support/http.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

struct Outage {
    const char* name;
    bool storeStopped;  // the store itself is down, besides the daemon cut off from it
    std::chrono::seconds length;
};

class StoreOutageTest : public ::testing::TestWithParam<Outage> {
protected:
    HttpResponse healthz() const { return HttpGet("http://" + metrics_ + "/healthz"); }
    bool subscriptionGauge(int value) const {
        return HttpGet("http://" + metrics_ + "/metrics")
                   .body.find("skerro_store_subscription_up " + std::to_string(value) + "\n") !=
               std::string::npos;
    }

    // Its data outlives a kill, as a store's in production does.
    RedisServer redis_{RedisServer::Options{.appendOnly = true}};
    Relay store_{redis_.Port(), {}};
    XrayStandin xray_;
    std::string metrics_ = "127.0.0.1:" + std::to_string(FreePort());
};

TEST_P(StoreOutageTest, IsRiddenThroughAndTheUsersReconciled) {
    const Outage outage = GetParam();
    redis_.Cli({"SADD", "vless_users", UserKey(1), UserKey(2)});
    redis_.Cli({"HSET", "proxy_daily_quota_left", UserKey(2), "100"});
    redis_.Cli({"HSET", "proxy_quota_left", UserKey(2), "100"});
    auto environment = DaemonEnvironment(store_.Address(), xray_.Address(), "1s");
    environment.push_back("METRICS_LISTEN=" + metrics_);
    Daemon daemon(environment);
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
    ASSERT_TRUE(Eventually([&] { return subscriptionGauge(1); }));

    store_.Refuse(true);
    store_.CutAll();
    if (outage.storeStopped) redis_.Stop();
    ASSERT_TRUE(daemon.WaitFor("failed to subscribe to events"));
    // Usage read while the store is away is carried until it takes it.
    xray_.AddTraffic(UserEmail(2), 3 * kMebibyte, 2 * kMebibyte);
    const auto back = std::chrono::steady_clock::now() + outage.length;
    while (std::chrono::steady_clock::now() < back) {
        const HttpResponse health = healthz();
        EXPECT_EQ(health.status, 503);
        EXPECT_THAT(health.body, HasSubstr("the store subscription is down: "));
        EXPECT_TRUE(subscriptionGauge(0));
        std::this_thread::sleep_for(1s);
    }
    if (outage.storeStopped) redis_.Start();
    // What the daemon cannot hear of: a user stored and one deleted, their events lost.
    redis_.Cli({"SADD", "vless_users", UserKey(3)});
    redis_.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(3)});
    redis_.Cli({"SREM", "vless_users", UserKey(1)});
    redis_.Cli({"PUBLISH", "proxy_events", "vless_down_" + UserKey(1)});
    store_.Refuse(false);

    ASSERT_TRUE(daemon.WaitFor("reconciled users with the store"));
    const auto reconciled = daemon.Entries("reconciled users with the store");
    ASSERT_THAT(reconciled, SizeIs(1));
    EXPECT_THAT(reconciled[0], HasSubstr("\"added\":1,\"removed\":1"));
    EXPECT_THAT(xray_.Emails(), ElementsAre(UserEmail(2), UserEmail(3)));
    EXPECT_TRUE(Eventually([&] { return healthz().status == 200; }));
    EXPECT_TRUE(subscriptionGauge(1));
    EXPECT_TRUE(Eventually([&] {
        return redis_.Cli({"HGET", "proxy_daily_quota_left", UserKey(2)}) == "95" &&
               redis_.Cli({"HGET", "proxy_quota_left", UserKey(2)}) == "95";
    }));

    // Events go on as before.
    redis_.Cli({"PUBLISH", "proxy_events", "vless_down_" + UserKey(2)});
    EXPECT_TRUE(
        Eventually([&] { return xray_.Emails() == std::vector<std::string>{UserEmail(3)}; }));
    StopWithStatusZero(daemon);
}

// The subscription made by the listener's retry, the one at start having failed, is told at once,
// not with the first event.
TEST_F(StoreOutageTest, SubscriptionMadeByTheRetryIsReportedUp) {
    store_.HoldAt("SUBSCRIBE");
    auto environment = DaemonEnvironment(store_.Address(), xray_.Address(), "1h");
    environment.push_back("METRICS_LISTEN=" + metrics_);
    Daemon daemon(environment);
    ASSERT_TRUE(store_.WaitHeld(20s));
    store_.ReleaseHeld(Relay::Release::kCut);
    ASSERT_TRUE(daemon.WaitFor("reconciled users with the store"));
    EXPECT_TRUE(Eventually([&] { return subscriptionGauge(1); }));
    EXPECT_EQ(healthz().status, 200);
    StopWithStatusZero(daemon);
}

// A start that cannot list the stored users, though it can subscribe, brings them in as soon as
// the store lets them be listed.
TEST_F(StoreOutageTest, UsersThatCouldNotBeListedAtStartComeOnceTheyCanBe) {
    redis_.Cli({"SADD", "vless_users", UserKey(1), UserKey(2)});
    redis_.Cli({"ACL", "SETUSER", "default", "-smembers"});
    Daemon daemon(DaemonEnvironment(store_.Address(), xray_.Address(), "1h"));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
    // The start's failure is said; the tries after it, every second, with the same reason are not.
    ASSERT_TRUE(daemon.WaitFor("failed to retrieve users"));
    const int seen = CommandCalls(redis_, "smembers");
    ASSERT_TRUE(Eventually([&] { return CommandCalls(redis_, "smembers") >= seen + 2; }));
    EXPECT_THAT(daemon.Entries("failed to retrieve users"), SizeIs(1));
    EXPECT_TRUE(xray_.Emails().empty());

    redis_.Cli({"ACL", "SETUSER", "default", "+smembers"});
    ASSERT_TRUE(daemon.WaitFor("reconciled users with the store"));
    EXPECT_THAT(daemon.Entries("reconciled users with the store")[0],
                HasSubstr("\"added\":2,\"removed\":0"));
    EXPECT_THAT(xray_.Emails(), ElementsAre(UserEmail(1), UserEmail(2)));
    StopWithStatusZero(daemon);
}

// A store that comes back empty (restarted without its data, a wrong database, an empty replica)
// takes nobody's service: the listing is held back, said at error level and in /healthz, until
// the store lists the users again.
TEST_F(StoreOutageTest, StoreThatComesBackEmptyTakesNobodysService) {
    StoreUsers(redis_, 0, 299, "100");
    auto environment = DaemonEnvironment(store_.Address(), xray_.Address(), "1h");
    environment.push_back("METRICS_LISTEN=" + metrics_);
    Daemon daemon(environment);
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
    ASSERT_TRUE(Eventually([&] { return xray_.Users().size() == 300 && healthz().status == 200; }));

    redis_.Cli({"FLUSHALL"});
    store_.CutAll();
    ASSERT_TRUE(
        daemon.WaitFor("stored users held back: the listing would remove most active users"));
    const std::string held =
        daemon.Entries("stored users held back: the listing would remove most active users")[0];
    EXPECT_THAT(held, HasSubstr("\"stored\":0,\"active\":300,\"removed\":300"));
    EXPECT_THAT(held, HasSubstr("ERROR"));
    const HttpResponse health = healthz();
    EXPECT_EQ(health.status, 503);
    EXPECT_THAT(health.body, HasSubstr("the store lists 0 users, which would remove 300 of the 300 "
                                       "active users: none is changed until it lists them"));
    EXPECT_EQ(xray_.Users().size(), 300u);
    EXPECT_THAT(daemon.Entries("reconciled users with the store"), SizeIs(0));

    StoreUsers(redis_, 0, 299, "100");
    ASSERT_TRUE(daemon.WaitFor("reconciled users with the store"));
    EXPECT_THAT(daemon.Entries("reconciled users with the store")[0],
                HasSubstr("\"added\":0,\"removed\":0"));
    EXPECT_TRUE(Eventually([&] { return healthz().status == 200; }));
    EXPECT_EQ(xray_.Users().size(), 300u);
    StopWithStatusZero(daemon);
}

// A user removed for its used-up daily quota gets no service back when the store blinks (the
// reconciliation after the subscription was lost), nor from a start.
TEST_F(StoreOutageTest, UsersRemovedForTheirQuotaStayOutWhenTheStoreBlinks) {
    StoreUsers(redis_, 0, 9, "100");
    redis_.Cli({"HSET", "proxy_daily_quota_left", UserKey(3), "0.5"});
    const auto environment = DaemonEnvironment(store_.Address(), xray_.Address(), "1s");
    auto without3 = [&] {
        std::vector<std::string> expected;
        for (int user = 0; user <= 9; ++user) {
            if (user != 3) expected.push_back(UserEmail(user));
        }
        std::sort(expected.begin(), expected.end());
        return expected;
    }();
    {
        Daemon daemon(environment);
        ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
        xray_.AddTraffic(UserEmail(3), kMebibyte, 0);
        ASSERT_TRUE(Eventually([&] { return xray_.Emails() == without3; }));

        store_.CutAll();
        ASSERT_TRUE(daemon.WaitFor("reconciled users with the store"));
        EXPECT_THAT(daemon.Entries("reconciled users with the store")[0],
                    HasSubstr("\"added\":0,\"removed\":0"));
        EXPECT_EQ(xray_.Emails(), without3);
        StopWithStatusZero(daemon);
    }
    Daemon again(environment);
    ASSERT_TRUE(again.WaitFor("ready to accept vless connections..."));
    const auto leftOut = again.Entries("stored users left out: daily quota used up");
    ASSERT_THAT(leftOut, SizeIs(1));
    EXPECT_THAT(leftOut[0], HasSubstr("\"users\":1"));
    EXPECT_EQ(xray_.Emails(), without3);
    StopWithStatusZero(again);
}

INSTANTIATE_TEST_SUITE_P(Outages, StoreOutageTest,
                         ::testing::Values(Outage{"cut", false, 3s}, Outage{"down", true, 30s}),
                         [](const auto& test) { return std::string(test.param.name); });

// A store killed and started again from its files: with an append-only file it keeps every
// charge it answered; with snapshots alone it loses those since the last one, which the daemon
// warned of at start. Nothing is charged twice either way.
TEST(StoreCrashTest, KeepsWhatItAnsweredOnlyWithItsAppendOnlyFile) {
    constexpr int kUsers = 3;
    constexpr const char* kWarning =
        "store keeps no append-only file: a crash loses recent charges";
    for (bool appendOnly : {true, false}) {
        SCOPED_TRACE(appendOnly ? "append-only file" : "snapshots alone");
        RedisServer redis(RedisServer::Options{.appendOnly = appendOnly});
        XrayStandin xray;
        for (int user = 1; user <= kUsers; ++user) {
            redis.Cli({"SADD", "vless_users", UserKey(user)});
            redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(user), "100"});
            redis.Cli({"HSET", "proxy_quota_left", UserKey(user), "100"});
        }
        redis.Cli({"SAVE"});
        Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "500ms"));
        ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
            << daemon.Process().Output();
        EXPECT_THAT(daemon.Entries(kWarning), SizeIs(appendOnly ? 0 : 1));
        const auto charged = [&](const std::string& total) {
            return Eventually([&] {
                for (int user = 1; user <= kUsers; ++user) {
                    if (redis.Cli({"HGET", "proxy_quota_left", UserKey(user)}) != total) {
                        return false;
                    }
                }
                return true;
            });
        };

        for (int user = 1; user <= kUsers; ++user) xray.AddTraffic(UserEmail(user), kMebibyte, 0);
        ASSERT_TRUE(charged("99")) << daemon.Process().Output();
        redis.Stop();  // SIGKILL
        redis.Start();
        for (int user = 1; user <= kUsers; ++user) {
            xray.AddTraffic(UserEmail(user), 2 * kMebibyte, 0);
        }
        // The first charge survives in the append-only file, and is gone with the snapshot.
        EXPECT_TRUE(charged(appendOnly ? "97" : "98")) << daemon.Process().Output();
        for (int user = 1; user <= kUsers; ++user) {
            EXPECT_EQ(redis.Cli({"HGET", "proxy_daily_quota_left", UserKey(user)}),
                      appendOnly ? "97" : "98");
        }
        EXPECT_THAT(daemon.Entries("unsettled usage"), SizeIs(0));
        StopWithStatusZero(daemon);
    }
}

}  // namespace
}  // namespace skerro::testing
