// The built daemon under a stand-in for the service manager's notification socket: readiness,
// status, watchdog pings and stop, and the pings ending when the accounting is stuck.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/e2e/daemon.h"
#include "tests/e2e/notify_socket.h"
#include "tests/support/free_port.h"
#include "tests/support/http.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = NotifySocket::Clock;

constexpr auto kWatchdogTimeout = 1s;

std::vector<std::string> supervised(std::vector<std::string> environment,
                                    const NotifySocket& notify) {
    environment.push_back("NOTIFY_SOCKET=" + notify.Path());
    environment.push_back("WATCHDOG_USEC=" +
                          std::to_string(std::chrono::microseconds(kWatchdogTimeout).count()));
    return environment;
}

// When each message holding `needle` came, in order.
std::vector<Clock::time_point> arrivals(const NotifySocket& notify, const std::string& needle) {
    std::vector<Clock::time_point> times;
    for (const auto& message : notify.Messages()) {
        if (message.text.find(needle) != std::string::npos) times.push_back(message.at);
    }
    return times;
}

// The first message after `since` that holds `needle`.
std::string arrivalText(const NotifySocket& notify, const std::string& needle,
                        Clock::time_point since = {}) {
    for (const auto& message : notify.Messages()) {
        if (message.at > since && message.text.find(needle) != std::string::npos) {
            return message.text;
        }
    }
    return "";
}

Clock::time_point firstArrival(const NotifySocket& notify, const std::string& needle) {
    const std::vector<Clock::time_point> times = arrivals(notify, needle);
    return times.empty() ? Clock::time_point::max() : times.front();
}

TEST(SupervisionTest, ReadinessStatusPingsOnScheduleAndStop) {
    RedisServer redis;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1), UserKey(2)});
    redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(1), "100", UserKey(2), "100"});
    NotifySocket notify;
    Daemon daemon(supervised(DaemonEnvironment(redis.Address(), xray.Address(), "300ms"), notify));

    ASSERT_TRUE(notify.WaitFor("READY=1")) << daemon.Process().Output();
    // Ready only once the stored users are in the inbound and the ready line is out.
    EXPECT_EQ(xray.Users().size(), 2u);
    EXPECT_TRUE(daemon.WaitFor("ready to accept vless connections...", 1, 1s));
    std::vector<NotifySocket::Message> start = notify.Messages();
    ASSERT_GE(start.size(), 2u);
    EXPECT_EQ(start[0].text, "STATUS=registering 2 users");
    EXPECT_EQ(start[1].text, "READY=1\nSTATUS=serving 2 users");

    xray.AddTraffic(UserEmail(1), 1'048'576, 1'048'576);
    ASSERT_TRUE(notify.WaitFor("2.0 MiB charged"));
    EXPECT_THAT(arrivalText(notify, "2.0 MiB charged"),
                ContainsRegex("^STATUS=serving 2 users; last cycle [0-9]+\\.[0-9]{2} s, 2\\.0 "
                              "MiB charged$"));

    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(daemon.Process().WaitForHandler(SIGTERM, 10s));
    daemon.Process().Signal(SIGTERM);
    EXPECT_EQ(daemon.Process().WaitForExit(10s), 0);
    ASSERT_TRUE(notify.WaitFor("STOPPING=1", 1s));
    EXPECT_EQ(notify.Messages().back().text, "STOPPING=1\nSTATUS=stopping");

    // Pings from readiness to the stop, every half timeout: never more than a timeout apart,
    // and not much more often than asked.
    const Clock::time_point ready = firstArrival(notify, "READY=1");
    const Clock::time_point stopping = firstArrival(notify, "STOPPING=1");
    const std::vector<Clock::time_point> pings = arrivals(notify, "WATCHDOG=1");
    ASSERT_GE(pings.size(), 6u);
    EXPECT_GT(pings.front(), ready);
    EXPECT_LT(pings.front() - ready, kWatchdogTimeout);
    EXPECT_LT(pings.back(), stopping);
    EXPECT_LT(stopping - pings.back(), kWatchdogTimeout);
    for (std::size_t i = 1; i < pings.size(); ++i) {
        EXPECT_LT(pings[i] - pings[i - 1], kWatchdogTimeout) << "ping " << i;
        EXPECT_GT(pings[i] - pings[i - 1], kWatchdogTimeout / 4) << "ping " << i;
    }
}

TEST(SupervisionTest, ANotificationSocketNeverReadHoldsNeitherTheStartNorTheStop) {
    RedisServer redis;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    // Nobody reads it, and its queue is full already: a send that waits, waits for ever.
    const NotifySocket unread(NotifySocket::Reader::kNone);
    ASSERT_GT(unread.FillQueue(), 0);
    auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "200ms");
    environment.push_back("NOTIFY_SOCKET=" + unread.Path());
    environment.push_back("WATCHDOG_USEC=100000");
    Daemon daemon(environment);
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
        << daemon.Process().Output();
    // Cycles, pings and status updates meanwhile, each dropped.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(daemon.Process().WaitForHandler(SIGTERM, 10s));
    daemon.Process().Signal(SIGTERM);
    EXPECT_EQ(daemon.Process().WaitForExit(20s), 0) << daemon.Process().Output();
}

// A cycle too long to ever come: its limits would lie past the clock's range. The daemon is
// alive and healthy, never stuck, and pings the watchdog.
TEST(SupervisionTest, ACycleTooLongToComeIsNeverJudgedStuck) {
    RedisServer redis;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    for (const char* cycle : {"9223372036854775807ns", "700000h"}) {
        SCOPED_TRACE(cycle);
        NotifySocket notify;
        const std::string metrics = LoopbackAddress(FreePort());
        auto environment =
            supervised(DaemonEnvironment(redis.Address(), xray.Address(), cycle), notify);
        environment.push_back("METRICS_LISTEN=" + metrics);
        Daemon daemon(environment);
        ASSERT_TRUE(notify.WaitFor("READY=1")) << daemon.Process().Output();
        const Clock::time_point ready = firstArrival(notify, "READY=1");
        // Pings go on for some timeouts after readiness, and the status is looked at meanwhile.
        EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 10s, ready + 3 * kWatchdogTimeout));
        EXPECT_EQ(HttpGet("http://" + metrics + "/healthz").status, 200);
        EXPECT_THAT(arrivals(notify, "STUCK"), IsEmpty());
        EXPECT_THAT(arrivals(notify, "STATUS=serving 1 user"), Not(IsEmpty()));
        ASSERT_TRUE(daemon.Process().WaitForHandler(SIGTERM, 10s));
        daemon.Process().Signal(SIGTERM);
        EXPECT_EQ(daemon.Process().WaitForExit(10s), 0);
    }
}

TEST(SupervisionTest, StuckAccountingStopsThePingsAndFailsHealthUntilItMovesAgain) {
    RedisServer redis;
    Relay relay(redis.Port(), {});
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(1), "1000"});
    NotifySocket notify;
    const std::string metrics = LoopbackAddress(FreePort());
    auto environment = supervised(DaemonEnvironment(relay.Address(), xray.Address(), "1s"), notify);
    environment.push_back("METRICS_LISTEN=" + metrics);
    Daemon daemon(environment);
    ASSERT_TRUE(notify.WaitFor("READY=1")) << daemon.Process().Output();
    xray.AddTraffic(UserEmail(1), 1'048'576, 0);
    ASSERT_TRUE(daemon.WaitFor("updated bandwidth usage"));
    EXPECT_EQ(HttpGet("http://" + metrics + "/healthz").status, 200);

    // The next cycle's charge waits on a store that takes nothing and answers nothing.
    relay.Stall(true);
    const Clock::time_point stalled = Clock::now();
    xray.AddTraffic(UserEmail(1), 1'048'576, 0);
    // A cycle of a 1 s period may run 10 s: until then the pings go on.
    ASSERT_TRUE(notify.WaitFor("STUCK: the accounting cycle has run for", 25s));
    const Clock::time_point stuck = firstArrival(notify, "STUCK");
    const std::vector<Clock::time_point> pingsBefore = arrivals(notify, "WATCHDOG=1");
    EXPECT_GT(pingsBefore.back() - stalled, 8s);
    EXPECT_GT(stuck - stalled, 10s);

    const HttpResponse health = HttpGet("http://" + metrics + "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_THAT(health.body, HasSubstr("the accounting cycle has run for "));
    EXPECT_THAT(health.body, HasSubstr(", past its limit of 10 s\n"));
    std::this_thread::sleep_for(3 * kWatchdogTimeout);
    std::vector<Clock::time_point> pingsWhileStuck;
    for (Clock::time_point ping : arrivals(notify, "WATCHDOG=1")) {
        if (ping > stuck) pingsWhileStuck.push_back(ping);
    }
    EXPECT_THAT(pingsWhileStuck, IsEmpty());

    // The store answers again: the cycle ends, and the pings and health come back.
    const Clock::time_point released = Clock::now();
    relay.Stall(false);
    EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 10s, released));
    ASSERT_TRUE(notify.WaitFor(", 1.0 MiB charged", 10s, released));
    EXPECT_THAT(arrivalText(notify, ", 1.0 MiB charged", released),
                ContainsRegex("^STATUS=serving 1 user; last cycle 1[0-9]\\.[0-9]{2} s, 1\\.0 MiB "
                              "charged$"));
    EXPECT_EQ(HttpGet("http://" + metrics + "/healthz").status, 200);
    ASSERT_TRUE(daemon.Process().WaitForHandler(SIGTERM, 10s));
    daemon.Process().Signal(SIGTERM);
    EXPECT_EQ(daemon.Process().WaitForExit(10s), 0);
}

}  // namespace
}  // namespace skerro::testing
