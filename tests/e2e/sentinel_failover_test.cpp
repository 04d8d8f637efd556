// The built daemon with its store behind Redis Sentinel (a master, a replica and three Sentinels on
// loopback), through a failover while events and cycles go on: the master killed, or a Sentinel
// told to fail over while the old master still runs (it stays a master for several seconds, and
// would keep the daemon's subscription until Sentinel demotes it). The daemon never exits; it
// reaches the new master; what it could not hear is made good by the reconciliation after it
// subscribes again; events and charges go on. And a replica that is down while charges go on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/e2e/daemon.h"
#include "tests/support/free_port.h"
#include "tests/support/http.h"
#include "tests/support/microsocks.h"
#include "tests/support/sentinel_group.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Where the endpoint points: with Sentinels set it is not used, and nothing listens there.
constexpr const char* kUnusedEndpoint = "127.0.0.1:1";
// A failover takes some seconds, and a Sentinel demotes a master that still runs some ten
// seconds after it.
constexpr auto kFailoverWait = 60s;

struct Failover {
    const char* name;
    bool kill;  // the master is killed; otherwise a Sentinel is told to fail over
    bool throughProxy;
};

class SentinelFailoverTest : public ::testing::TestWithParam<Failover> {
protected:
    std::string quota(const char* hash, int user) {
        return group_.Master().Cli({"HGET", hash, UserKey(user)});
    }
    std::vector<std::string> environment(const std::optional<Microsocks>& proxy) const {
        std::string sentinels;
        for (const std::string& address : group_.SentinelAddresses()) {
            sentinels += (sentinels.empty() ? "" : ",") + address;
        }
        auto environment = DaemonEnvironment(kUnusedEndpoint, xray_.Address(), "500ms",
                                             proxy ? proxy->Address() : "");
        environment.push_back("STORAGE_SENTINEL_ADDRESSES=" + sentinels);
        environment.push_back("STORAGE_SENTINEL_MASTER=" + std::string(SentinelGroup::kMaster));
        return environment;
    }

    SentinelGroup group_;
    XrayStandin xray_;
};

TEST_P(SentinelFailoverTest, RidesThroughAndReconciles) {
    const Failover failover = GetParam();
    std::optional<Microsocks> proxy;
    if (failover.throughProxy) proxy.emplace();
    RedisServer& first = group_.Master();
    first.Cli({"SADD", "vless_users", UserKey(1), UserKey(2)});
    first.Cli({"HSET", "proxy_daily_quota_left", UserKey(2), "100"});
    first.Cli({"HSET", "proxy_quota_left", UserKey(2), "100"});
    Daemon daemon(environment(proxy));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
        << daemon.Process().Output();
    const auto found = daemon.Entries("store master found");
    ASSERT_FALSE(found.empty());
    EXPECT_THAT(found[0], HasSubstr("\"address\":\"" + first.Address() + "\""));

    // Steady work before: an event, and a charge.
    first.Cli({"SADD", "vless_users", UserKey(3)});
    first.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(3)});
    ASSERT_TRUE(daemon.WaitFor("created user successfully"));
    xray_.AddTraffic(UserEmail(2), kMebibyte, 0);
    ASSERT_TRUE(Eventually([&] { return quota("proxy_quota_left", 2) == "99"; }));

    // Changed with no event that the daemon hears: user 1 deleted, and the replica has it.
    first.Cli({"SREM", "vless_users", UserKey(1)});
    ASSERT_EQ(first.Cli({"WAIT", "1", "10000"}), "1");

    if (failover.kill) {
        group_.KillMaster();
    } else {
        group_.Failover();
    }
    RedisServer& next = group_.Master();
    // Published on the new master while the daemon's subscription may still be down (the master
    // killed) or with the old master (which no longer gets the producer's events). User 1's
    // removal, of which no event is ever published, is the reconciliation's alone.
    next.Cli({"SADD", "vless_users", UserKey(4)});
    next.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(4)});

    ASSERT_TRUE(daemon.WaitFor("failed to receive event", 1, kFailoverWait))
        << daemon.Process().Output();
    ASSERT_TRUE(daemon.WaitFor("reconciled users with the store", 1, kFailoverWait))
        << daemon.Process().Output();
    ASSERT_TRUE(Eventually(
        [&] {
            auto users = xray_.Emails();
            std::sort(users.begin(), users.end());
            return users == std::vector{UserEmail(2), UserEmail(3), UserEmail(4)};
        },
        kFailoverWait))
        << daemon.Process().Output();
    const auto moved = daemon.Entries("store master found");
    ASSERT_GE(moved.size(), 2u);
    EXPECT_THAT(moved.back(), AllOf(HasSubstr("\"address\":\"" + next.Address() + "\""),
                                    HasSubstr("\"previous\":\"" + first.Address() + "\"")));

    // Events and charges go on, against the new master.
    next.Cli({"SADD", "vless_users", UserKey(5)});
    next.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(5)});
    EXPECT_TRUE(Eventually([&] {
        auto users = xray_.Emails();
        return std::find(users.begin(), users.end(), UserEmail(5)) != users.end();
    }));
    xray_.AddTraffic(UserEmail(2), 2 * kMebibyte, 0);
    EXPECT_TRUE(Eventually([&] {
        return quota("proxy_daily_quota_left", 2) == "97" && quota("proxy_quota_left", 2) == "97";
    })) << daemon.Process().Output();

    EXPECT_FALSE(daemon.Process().WaitForExit(0ms).has_value());
    EXPECT_THAT(daemon.Entries("unsettled usage"), IsEmpty());
    StopWithStatusZero(daemon);
}

// With the replica down, a batch the master took waits for it: named, shown in /healthz and the
// metric, and sent again under its identity; once the replica is back it acknowledges the batch,
// which is charged once.
using ReplicaDownTest = SentinelFailoverTest;

TEST_F(ReplicaDownTest, ChargesWaitForTheReplicaAndAreChargedOnceWhenItReturns) {
    RedisServer& master = group_.Master();
    master.Cli({"SADD", "vless_users", UserKey(2)});
    master.Cli({"HSET", "proxy_daily_quota_left", UserKey(2), "100"});
    master.Cli({"HSET", "proxy_quota_left", UserKey(2), "100"});
    const std::string metrics = LoopbackAddress(FreePort());
    auto variables = environment(std::nullopt);
    variables.push_back("METRICS_LISTEN=" + metrics);
    Daemon daemon(variables);
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
        << daemon.Process().Output();

    group_.Replica().Stop();
    xray_.AddTraffic(UserEmail(2), kMebibyte, 0);
    ASSERT_TRUE(daemon.WaitFor("charges wait for a replica", 1, kFailoverWait))
        << daemon.Process().Output();
    EXPECT_TRUE(Eventually([&] {
        const HttpResponse health = HttpGet("http://" + metrics + "/healthz");
        return health.status == 503 &&
               health.body.find("1 charge batch the store took wait for a replica") !=
                   std::string::npos;
    }));
    EXPECT_THAT(HttpGet("http://" + metrics + "/metrics").body,
                HasSubstr("\nskerro_charge_batches_awaiting_replica 1\n"));
    EXPECT_EQ(quota("proxy_quota_left", 2), "99");  // the master took it

    group_.Replica().Start();
    EXPECT_TRUE(Eventually([&] { return HttpGet("http://" + metrics + "/healthz").body == "ok\n"; },
                           kFailoverWait))
        << daemon.Process().Output();
    EXPECT_THAT(HttpGet("http://" + metrics + "/metrics").body,
                HasSubstr("\nskerro_charge_batches_awaiting_replica 0\n"));
    EXPECT_EQ(group_.Replica().Cli({"HGET", "proxy_quota_left", UserKey(2)}), "99");
    EXPECT_EQ(quota("proxy_quota_left", 2), "99");
    EXPECT_EQ(quota("proxy_daily_quota_left", 2), "99");
    EXPECT_THAT(daemon.Entries("unsettled usage"), IsEmpty());
    StopWithStatusZero(daemon);
}

INSTANTIATE_TEST_SUITE_P(Failovers, SentinelFailoverTest,
                         ::testing::Values(Failover{"master_killed", true, false},
                                           Failover{"sentinel_failover", false, false},
                                           Failover{"master_killed_through_microsocks", true, true},
                                           Failover{"sentinel_failover_through_microsocks", false,
                                                    true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace skerro::testing
