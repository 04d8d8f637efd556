// The daemon under load: a burst of events and a store of many users are all handled, in
// bounded memory. Prints how long each took.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "storage/redis.h"
#include "tests/e2e/daemon.h"
#include "tests/e2e/proxy_restart_support.h"
#include "tests/support/redis_server.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far above what the daemon needs for these loads; a leak per user or event would cross it.
constexpr long kResidentLimitKb = 150 * 1024;

// Returns the resident set in kB from the VmRSS line, or -1 when no such line can be read. The
// substring after the six characters of "VmRSS:" goes to stol, which skips the blanks and stops at
// the unit, so "VmRSS:    2048 kB" gives 2048.
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

std::shared_ptr<storage::Client> storeClient(const RedisServer& redis) {
    return storage::NewRedis(
               {.Endpoint = redis.Address(), .Password = "", .Proxy = "", .Journal = ""}, nullptr)
        .value();
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

TEST(FloodTest, TenThousandEventsInABurstAreAllHandled) {
    constexpr int kEvents = 10'000;
    RedisServer redis;
    XrayStandin xray;
    // The cycle period of one hour keeps periodic work out of the measured run.
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "1h"));
    // Redis keeps no message for an absent subscriber, so the burst may start only once the daemon
    // says it is ready.
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));

    auto store = storeClient(redis);
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        // Asserting each publish ends the test at the first failure; a lost event would otherwise
        // leave the wait below to run its full five minutes.
        ASSERT_TRUE(store->Do({"PUBLISH", "proxy_events", "vless_up_" + UserKey(i)}).has_value());
    }
    const auto published = Clock::now();
    // Each handled event logs this message once, so the wait ends with the 10,000th. The time is
    // taken from the first publish and thus includes the publishing itself.
    ASSERT_TRUE(daemon.WaitFor("created user successfully", kEvents, 5min));
    const auto handled = Clock::now();

    // Redis drops a subscriber whose output buffer overruns its limit. One subscriber left after
    // the burst shows that the daemon kept up with it.
    EXPECT_EQ(redis.Cli({"PUBSUB", "NUMSUB", "proxy_events"}), "proxy_events\n1");
    EXPECT_EQ(xray.Users().size(), static_cast<std::size_t>(kEvents));
    const long resident = residentKb(daemon.Process().Pid());
    EXPECT_LT(resident, kResidentLimitKb);
    // The cost per event is in microseconds: 2 s for 10,000 events prints 200 us.
    std::printf(
        "[ figures  ] %d events: published in %.2f s, all handled after %.2f s "
        "(%.0f us each); resident %.1f MB\n",
        kEvents, seconds(published - start), seconds(handled - start),
        1e6 * seconds(handled - start) / kEvents, resident / 1024.0);
}

TEST(FloodTest, HundredThousandStoredUsersAreAllRegistered) {
    constexpr int kUsers = 100'000;
    RedisServer redis;
    XrayStandin xray;
    auto store = storeClient(redis);
    // One SADD carries 1000 keys, so 100 commands store them all. kUsers must stay a multiple of
    // 1000, or the last batch would store more users than the test expects.
    for (int batch = 0; batch < kUsers; batch += 1000) {
        std::vector<std::string> command = {"SADD", "vless_users"};
        for (int i = batch; i < batch + 1000; ++i) command.push_back(UserKey(i));
        // The views point into the strings of `command`, so they are made only after its last
        // push_back; growth of the vector would leave them dangling.
        std::vector<std::string_view> args(command.begin(), command.end());
        ASSERT_TRUE(store->Do(args).has_value());
    }

    // Taken before the daemon is started, so the figure covers process start as well as
    // registration.
    const auto start = Clock::now();
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "1h"));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections...", 1, 10min));
    const auto ready = Clock::now();

    auto registering = daemon.Entries("registering users");
    ASSERT_EQ(registering.size(), 1u);
    // The closing brace ends the number, so 1000000 would not match.
    EXPECT_THAT(registering[0], ::testing::HasSubstr("\"users\":100000}"));
    EXPECT_EQ(daemon.Entries("added user").size(), static_cast<std::size_t>(kUsers));
    EXPECT_TRUE(daemon.Entries("failed to add user").empty());
    const long resident = residentKb(daemon.Process().Pid());
    EXPECT_LT(resident, kResidentLimitKb);
    std::printf(
        "[ figures  ] %d stored users registered in %.2f s (%.0f us each); "
        "resident %.1f MB\n",
        kUsers, seconds(ready - start), 1e6 * seconds(ready - start) / kUsers, resident / 1024.0);
}

TEST(FloodTest, TenThousandUsersAreBackWithinTenSecondsOfAProxyRestart) {
    constexpr int kUsers = 10'000;
    // Long enough for many reconnection attempts; an operator's figure for a minute comes from
    // setting this to 60.
    constexpr auto kDown = 10s;
    RedisServer redis;
    XrayStandin xray;
    StoreUsers(redis, 1, kUsers);
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "5m"));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections...", 1, 2min));
    ASSERT_EQ(xray.Users().size(), static_cast<std::size_t>(kUsers));

    xray.Stop();
    ASSERT_TRUE(daemon.WaitFor("proxy api connection lost", 1, 5s));
    // The first reading is taken once the loss has been logged, so the difference covers the
    // reconnection attempts and not the handling of the loss.
    const ProcessorTime before(daemon.Process().Pid());
    std::this_thread::sleep_for(kDown);
    const double busy = ProcessorTime(daemon.Process().Pid()).SecondsSince(before);
    // The loss is logged once for the whole outage, not once for each failed attempt.
    EXPECT_EQ(daemon.Entries("proxy api connection lost").size(), 1u);

    xray.Start();
    const auto restarted = Clock::now();
    EXPECT_TRUE(Eventually([&] { return xray.Users().size() == kUsers; }, 10s))
        << xray.Users().size() << " users in the inbound";
    const auto back = Clock::now();
    // The entry may follow the last add, so it has a wait of its own; the assertion also
    // guarantees the element read next.
    ASSERT_TRUE(daemon.WaitFor("proxy api connection back", 1, 10s));
    EXPECT_THAT(daemon.Entries("proxy api connection back")[0],
                ::testing::HasSubstr("\"users\":10000}"));
    std::printf(
        "[ figures  ] proxy down %.0f s: %.2f s of processor time; %d users back %.2f s after "
        "the restart\n",
        seconds(kDown), busy, kUsers, seconds(back - restarted));
}

}  // namespace
}  // namespace skerro::testing
