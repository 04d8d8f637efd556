// The built daemon against a proxy-API stand-in that is killed and started again, empty, on the
// same port: the users are back within seconds, events taken meanwhile keep their effect, and a
// proxy that is merely idle gets no calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/daemon.h"
#include "tests/e2e/proxy_restart_support.h"
#include "tests/support/free_port.h"
#include "tests/support/http.h"
#include "tests/support/redis_server.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::SizeIs;

TEST(ProxyRestartTest, UsersAreBackWithinSecondsAndEventsTakenMeanwhileHold) {
    constexpr int kUsers = 300;
    RedisServer redis;
    XrayStandin xray;
    StoreUsers(redis, 1, kUsers);
    const std::string metrics = LoopbackAddress(FreePort());
    auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "5m");
    environment.push_back("METRICS_LISTEN=" + metrics);
    Daemon daemon(environment);
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections...", 1, 60s));
    ASSERT_TRUE(Eventually([&] { return xray.Users().size() == kUsers; }));
    ASSERT_TRUE(Eventually([&] { return Metric(metrics, "skerro_proxy_api_up") == "1"; }, 5s));

    const auto stopped = std::chrono::steady_clock::now();
    xray.Stop();
    ASSERT_TRUE(daemon.WaitFor("proxy api connection lost", 1, 5s)) << daemon.Process().Output();
    std::printf("[ figures  ] the loss logged %.3f s after the kill\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    const ProcessorTime before(daemon.Process().Pid());
    // User 1 goes down and user kUsers + 1 comes up while the proxy cannot be told.
    redis.Cli({"PUBLISH", "proxy_events", "vless_down_" + UserKey(1)});
    redis.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(kUsers + 1)});
    ASSERT_TRUE(daemon.WaitFor("failed to remove user", 1, 5s));
    ASSERT_TRUE(daemon.WaitFor("failed to add user", 1, 5s));
    EXPECT_EQ(Metric(metrics, "skerro_proxy_api_up"), "0");
    const HttpResponse health = HttpGet("http://" + metrics + "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_THAT(health.body, HasSubstr("the proxy api connection is down\n"));
    std::this_thread::sleep_for(3s);
    const double busy = ProcessorTime(daemon.Process().Pid()).SecondsSince(before);
    std::printf("[ figures  ] proxy down for about 3 s: %.2f s of processor time\n", busy);

    xray.Start();
    const auto restarted = std::chrono::steady_clock::now();
    std::vector<std::string> expected;
    for (int n = 2; n <= kUsers + 1; ++n) expected.push_back(UserEmail(n));
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(Eventually([&] { return xray.Emails() == expected; }, 5s))
        << xray.Emails().size() << " users in the inbound";
    std::printf(
        "[ figures  ] %d users back %.2f s after the restart\n", kUsers,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());

    ASSERT_TRUE(daemon.WaitFor("proxy api connection back", 1, 5s));
    EXPECT_THAT(daemon.Entries("proxy api connection back")[0], HasSubstr("\"users\":300}"));
    // One add for each active user, and nothing more: one return, told once.
    EXPECT_THAT(xray.Calls(), SizeIs(kUsers));
    EXPECT_THAT(daemon.Entries("proxy api connection lost"), SizeIs(1));
    EXPECT_THAT(daemon.Entries("proxy api connection lost")[0], HasSubstr("ERROR"));
    EXPECT_EQ(Metric(metrics, "skerro_proxy_api_up"), "1");
    EXPECT_EQ(HttpGet("http://" + metrics + "/healthz").body, "ok\n");
    StopWithStatusZero(daemon);
}

TEST(ProxyRestartTest, AnIdleConnectionAddsNobodyAgain) {
    RedisServer redis;
    XrayStandin xray;
    StoreUsers(redis, 1, 3);
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "5m"));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
    ASSERT_TRUE(Eventually([&] { return xray.Users().size() == 3; }));
    xray.ClearCalls();

    // Many of the watcher's periods and of the reconnection's longest backoff.
    std::this_thread::sleep_for(6s);
    EXPECT_THAT(xray.Calls(), ::testing::IsEmpty());
    EXPECT_THAT(daemon.Entries("proxy api connection lost"), ::testing::IsEmpty());
    EXPECT_THAT(daemon.Entries("proxy api connection back"), ::testing::IsEmpty());
    StopWithStatusZero(daemon);
}

}  // namespace
}  // namespace skerro::testing
