// The built daemon's metrics server as an operator's tools see it: read with curl and checked
// with promtool during a run with events, charges, refusals and a quota removal; scraped by a
// real Prometheus server that also loads the shipped alert rules and the dashboard's queries.

#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/daemon.h"
#include "tests/e2e/notify_socket.h"
#include "tests/support/connection_flood.h"
#include "tests/support/exposition.h"
#include "tests/support/free_port.h"
#include "tests/support/http.h"
#include "tests/support/prometheus_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::SizeIs;

// Entries with this message about user `n`.
std::size_t entriesAbout(const Daemon& daemon, std::string_view message, int n) {
    std::size_t count = 0;
    // A user is recognised by its UUID in the entry's text, and an entry that names it twice still
    // counts once.
    for (const std::string& entry : daemon.Entries(message)) {
        if (entry.find(UserUUID(n)) != std::string::npos) ++count;
    }
    return count;
}

// The TCP ports that process `pid` listens on, from its own sockets in /proc.
std::set<int> listeningPorts(pid_t pid) {
    std::set<std::string> inodes;
    const std::string proc = "/proc/" + std::to_string(pid);
    // Every descriptor here is a symbolic link, and a socket's link reads "socket:[inode]". The
    // inode is what ties the process to a row of the TCP tables below.
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
        // A descriptor can close between the listing and this read. With the error code the link
        // then reads as empty and is passed over, where the other overload would throw.
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        // The prefix takes 8 characters and the bracket 1: "socket:[12345]" has 14, and 14 - 9
        // leaves the 5 digits.
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    // These tables list the sockets of the whole network namespace, not just those of the process,
    // hence the match on inodes.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream lines(proc + table);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The columns are separated by blanks, and the inode is the tenth; the ones before it
            // must be read to reach it.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // 0A is the kernel's code for the LISTEN state, so the daemon's own client connections
            // to the store and the proxy are left out.
            if (state == "0A" && inodes.contains(inode)) {
                // Addresses are in hexadecimal: "0100007F:1F90" gives 1F90, which is port 8080.
                // The set merges a port that is in both tables.
                ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
            }
        }
    }
    return ports;
}

// The value of the sample `series` (its name and labels) in an exposition; -1 when it has none.
double sampleValue(const std::string& exposition, const std::string& series) {
    for (const std::string& sample : SkerroSamples(exposition)) {
        // The blank after the series keeps a longer name or another label set with the same
        // beginning from matching, and the number starts right behind it.
        if (sample.starts_with(series + " ")) return std::stod(sample.substr(series.size() + 1));
    }
    // The series asked for here are counters, which do not go below 0. So a missing one fails a
    // check for 0 as well as a poll for `>= 1`.
    return -1;
}

// Drives one daemon through a known script and compares the counters with sums worked out by hand.
// The order matters: events first, then traffic, then the refused charges, then the mended store,
// and the scrape only after the log has shown each outcome.
TEST(MetricsTest, CountsEventsChargesRefusalsAndAQuotaRemovalExactly) {
    RedisServer redis;
    XrayStandin xray;
    NotifySocket notify;
    // User 1 uses up its daily quota; 2 goes down by an event, 4 comes up by one; both of
    // 3's counters hold no number, and 5's daily counter alone holds none: the store refuses
    // each charge whole, and it is carried until they are mended.
    redis.Cli({"SADD", "vless_users", UserKey(1), UserKey(2), UserKey(3), UserKey(5)});
    redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(1), "1", UserKey(2), "100", UserKey(3),
               "none", UserKey(4), "100", UserKey(5), "none"});
    redis.Cli({"HSET", "proxy_quota_left", UserKey(1), "100", UserKey(2), "100", UserKey(3), "none",
               UserKey(4), "100", UserKey(5), "100"});
    const std::string metrics = LoopbackAddress(FreePort());
    auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "3s");
    environment.push_back("METRICS_LISTEN=" + metrics);
    environment.push_back("NOTIFY_SOCKET=" + notify.Path());
    const auto started = std::chrono::system_clock::now();
    Daemon daemon(environment);
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
        << daemon.Process().Output();
    ASSERT_THAT(daemon.Entries("serving metrics"), SizeIs(1));
    EXPECT_THAT(daemon.Entries("serving metrics")[0], HasSubstr("\"address\":\"" + metrics + "\""));

    // One payload for each kind of event the metrics tell apart: down, up, a text that is no event
    // at all, and an up event whose key is malformed.
    for (const std::string& payload : {"vless_down_" + UserKey(2), "vless_up_" + UserKey(4),
                                       std::string("hello"), std::string("vless_up_short")}) {
        redis.Cli({"PUBLISH", "proxy_events", payload});
    }
    // All four outcomes are awaited before traffic is added, so user 4 is registered and user 2 is
    // gone when the charges are made.
    ASSERT_TRUE(daemon.WaitFor("removed user successfully"));
    ASSERT_TRUE(daemon.WaitFor("created user successfully"));
    ASSERT_TRUE(daemon.WaitFor("unknown event received"));
    ASSERT_TRUE(daemon.WaitFor("failed to add user"));

    // The amounts are 1, 2, 4 and 8 MiB, so their sum of 15 can be reached only with all four. A
    // charge that was lost, or one that was applied twice, would show in
    // skerro_charged_mebibytes_total.
    xray.AddTraffic(UserEmail(1), kMebibyte, 0);
    xray.AddTraffic(UserEmail(3), 2 * kMebibyte, 0);
    xray.AddTraffic(UserEmail(4), 4 * kMebibyte, 0);
    xray.AddTraffic(UserEmail(5), 8 * kMebibyte, 0);
    // Both refusals must be logged before the counters are mended; mending earlier would let the
    // first charge through and leave nothing carried.
    ASSERT_TRUE(Eventually([&] {
        return entriesAbout(daemon, "failed to update bandwidth", 3) &&
               entriesAbout(daemon, "failed to update bandwidth", 5);
    }));
    // Mended well before the next cycle, which charges what was carried.
    redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(3), "100", UserKey(5), "100"});
    redis.Cli({"HSET", "proxy_quota_left", UserKey(3), "100"});
    // The charges carried from the refused cycle now go through, which brings
    // skerro_carried_mebibytes back to 0.
    ASSERT_TRUE(Eventually([&] {
        return entriesAbout(daemon, "updated bandwidth usage", 3) &&
               entriesAbout(daemon, "updated bandwidth usage", 5);
    }));
    // User 1 had a daily quota of 1 and carried 1 MiB. This removal is the second successful one,
    // beside the down event of user 2.
    ASSERT_TRUE(daemon.WaitFor("bandwidth allotted limit reached, removing user..."));
    // Exactly one refusal for each of the two users accounts for the 2 carried charges expected
    // below.
    EXPECT_EQ(entriesAbout(daemon, "failed to update bandwidth", 3), 1u);
    EXPECT_EQ(entriesAbout(daemon, "failed to update bandwidth", 5), 1u);

    const HttpResponse response = HttpGet("http://" + metrics + "/metrics");
    ASSERT_EQ(response.status, 200);
    const std::vector<std::string> samples = SkerroSamples(response.body);
    // Four users are registered, 4 comes up, 2 goes down and 1 is removed for its quota: 4 + 1 - 2
    // = 3 active. The four applied charges are one each for users 1, 3, 4 and 5.
    EXPECT_THAT(samples, IsSupersetOf({
                             "skerro_active_users 3",
                             "skerro_events_total{kind=\"up\"} 1",
                             "skerro_events_total{kind=\"down\"} 1",
                             "skerro_events_total{kind=\"unknown\"} 1",
                             "skerro_events_total{kind=\"bad_key\"} 1",
                             // Registration of 1, 2, 3 and 5, and 4 by its event; the cycles' adds
                             // of users the proxy has are refused.
                             "skerro_proxy_calls_total{method=\"add\",result=\"ok\"} 5",
                             "skerro_proxy_calls_total{method=\"add\",result=\"error\"} 0",
                             "skerro_proxy_refusing_adds 0",
                             "skerro_proxy_calls_total{method=\"remove\",result=\"ok\"} 2",
                             "skerro_proxy_calls_total{method=\"remove\",result=\"error\"} 0",
                             "skerro_charges_total{result=\"applied\"} 4",
                             "skerro_charges_total{result=\"carried\"} 2",
                             "skerro_charges_total{result=\"maybe_applied\"} 0",
                             "skerro_charged_mebibytes_total 15",
                             "skerro_carried_mebibytes 0",
                             "skerro_quota_removals_total 1",
                             "skerro_store_subscription_up 1",
                             "skerro_ticks_skipped_total 0",
                             "skerro_cycle_period_seconds 3",
                         }));
    // How often an add meets a user the proxy already has depends on how many cycles have run, so
    // only a lower bound can be held.
    EXPECT_GE(
        sampleValue(response.body, "skerro_proxy_calls_total{method=\"add\",result=\"exists\"}"),
        1);
    EXPECT_THAT(samples, Contains(ContainsRegex("^skerro_build_info\\{version=\"[0-9.]+\"\\} 1$")));
    // Digits must follow the name, so the HELP and TYPE lines of the same metric do not match.
    const std::regex cycles("skerro_cycles_total ([0-9]+)");
    const std::regex counted("skerro_cycle_duration_seconds_count ([0-9]+)");
    const std::regex lastEnd("skerro_last_cycle_end_timestamp_seconds ([0-9.e+]+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(response.body, match, cycles));
    const int cycleCount = std::stoi(match[1]);
    // One cycle had its charges refused and a later one applied them, so at least two have ended.
    EXPECT_GE(cycleCount, 2);
    ASSERT_TRUE(std::regex_search(response.body, match, counted));
    // Both numbers come from the same response, so they can be compared exactly although cycles go
    // on.
    EXPECT_EQ(std::stoi(match[1]), cycleCount);
    ASSERT_TRUE(std::regex_search(response.body, match, lastEnd));
    const double endedAt = std::stod(match[1]);
    const auto seconds = [](auto time) {
        return std::chrono::duration<double>(time.time_since_epoch()).count();
    };
    // The gauge is wall-clock time, which is why the bounds are taken from system_clock: one
    // before the daemon was started, the other after the scrape.
    EXPECT_GT(endedAt, seconds(started));
    EXPECT_LE(endedAt, seconds(std::chrono::system_clock::now()));

    // Prometheus's own checker reads the whole body, which covers format and naming beyond the
    // samples picked out above.
    const auto [status, said] = PromtoolCheckMetrics(response.body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(HttpGet("http://" + metrics + "/healthz").body, "ok\n");

    // The refusals were on the operator's status line.
    EXPECT_TRUE(notify.WaitFor(": ERR hash value is not a float", 1s));
    // The first status counts the stored set alone: 1, 2, 3 and 5. User 4 has quotas but is not in
    // vless_users.
    EXPECT_THAT(notify.Messages().front().text, "STATUS=registering 4 users");
    StopWithStatusZero(daemon);
}

TEST(MetricsTest, NothingListensWithoutMetricsAndOnePortWithThem) {
    RedisServer redis;
    XrayStandin xray;
    const int port = FreePort();
    // Both passes use the same port number, and each daemon is stopped before the next starts.
    // Only the setting differs between them.
    for (bool served : {false, true}) {
        SCOPED_TRACE(served);
        auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
        if (served) environment.push_back("METRICS_LISTEN=" + LoopbackAddress(port));
        Daemon daemon(environment);
        ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
        // The whole set is compared, so a second listening port would fail the test even when the
        // expected one is there.
        EXPECT_EQ(listeningPorts(daemon.Process().Pid()),
                  served ? std::set<int>{port} : std::set<int>{});
        EXPECT_EQ(daemon.Entries("serving metrics").size(), served ? 1u : 0u);
        StopWithStatusZero(daemon);
    }
}

TEST(MetricsTest, AnAddressThatCannotBeServedEndsTheStart) {
    RedisServer redis;
    XrayStandin xray;
    // A port that another daemon's metrics server holds.
    const std::string taken = LoopbackAddress(FreePort());
    std::vector<std::string> occupied = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
    occupied.push_back("METRICS_LISTEN=" + taken);
    // Holds the port throughout the loop, so the first case meets an address in use.
    Daemon first(occupied);
    ASSERT_TRUE(first.WaitFor("ready to accept vless connections..."));

    // Each value is paired with the start of the reason it must give. 98 is EADDRINUSE on Linux,
    // and the last reason stops at the bracket because the resolver's own text follows.
    const std::pair<std::string, std::string> cases[] = {
        {taken, "cannot bind to " + taken + ": 98 (Address already in use)"},
        {":9100", "the host is missing"},
        {"[::1]:9100", "IPv6 addresses cannot be served"},
        // Would wrap to 0.0.0.0, every interface.
        {"256.0.0.0:9100", "the host is no IPv4 address"},
        {"no-such-host.invalid:9100", "the host name does not resolve to an IPv4 address ("},
    };
    for (const auto& [listen, reason] : cases) {
        SCOPED_TRACE(listen);
        auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
        environment.push_back("METRICS_LISTEN=" + listen);
        Daemon daemon(environment);
        // A bad address is fatal: the process must end by itself with status 1. The limit leaves
        // room for a slow name lookup.
        EXPECT_EQ(daemon.Process().WaitForExit(20s), 1);
        const auto fatal = daemon.Entries("failed to serve metrics");
        ASSERT_THAT(fatal, SizeIs(1)) << daemon.Process().Output();
        EXPECT_THAT(fatal[0], HasSubstr("FATAL"));
        // The address is quoted inside a JSON string, so its quotes are escaped in the entry: for
        // ":9100" it holds "error":"\":9100\": the host is missing.
        EXPECT_THAT(fatal[0], HasSubstr("\"error\":\"\\\"" + listen + "\\\": " + reason));
        // The failure comes before registration, so a daemon that cannot serve its metrics has not
        // begun adding users to the proxy.
        EXPECT_THAT(daemon.Entries("registering users"), IsEmpty());
    }
    // The daemon that held the port must have come through the others' failed starts and still
    // stop normally.
    StopWithStatusZero(first);
}

// Counts the entries of /proc/<pid>/fd, one for each open descriptor. The iterator can be walked
// only once, so it is made anew for each call; it throws when the process is gone.
std::size_t openDescriptors(pid_t pid) {
    const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Under `ulimit -n 64`, clients that keep reopening connections to the metrics port get no more
// of its descriptors than the server's share: scrapes are answered, and the store subscription,
// broken meanwhile, is made again at once.
TEST(MetricsTest, AFloodOfConnectionsLeavesTheStoreItsDescriptors) {
    constexpr int kDescriptorLimit = 64;
    RedisServer redis;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    const int port = FreePort();
    auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
    environment.push_back("METRICS_LISTEN=" + LoopbackAddress(port));
    Daemon daemon(environment, {.descriptorLimit = kDescriptorLimit});
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
        << daemon.Process().Output();
    const pid_t pid = daemon.Process().Pid();
    // The baseline is taken once the daemon is ready, so the descriptors it needs for its ordinary
    // work are in it and only the flood's are measured against it.
    const std::size_t atRest = openDescriptors(pid);

    // 96 clients are more than the 64 descriptors the process may have, so without a cap on
    // connections they could take them all. The flood lasts until the end of the test, and the
    // checks below run against it.
    const ConnectionFlood flood(port, 96);
    std::size_t most = 0;
    const auto floodStart = std::chrono::steady_clock::now();
    // Samples the count every 10 ms for 2 s and keeps the peak, which may exceed the baseline by
    // 64 / 4 = 16.
    while (std::chrono::steady_clock::now() - floodStart < 2s) {
        most = std::max(most, openDescriptors(pid));
        std::this_thread::sleep_for(10ms);
    }
    // The server's quarter of the limit, beside what the daemon held at rest.
    EXPECT_LE(most, atRest + kDescriptorLimit / 4) << atRest << " at rest";
    EXPECT_GT(flood.Opened(), 96u);  // the server did push connections out
    const std::string url = "http://" + LoopbackAddress(port);
    // Asked three times while the flood goes on, so an answer does not hang on one lucky
    // connection.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(HttpGet(url + "/healthz").status, 200);

    // Cuts the subscription from the store's side. The daemon must then open a new socket while
    // the flood competes for descriptors.
    redis.Cli({"CLIENT", "KILL", "TYPE", "pubsub"});
    ASSERT_TRUE(daemon.WaitFor("failed to receive event"));
    EXPECT_TRUE(daemon.WaitFor("subscribed to events again"));
    // An event that arrives shows that the new subscription really delivers, which the log entry
    // alone would not.
    redis.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(2)});
    EXPECT_TRUE(daemon.WaitFor("created user successfully"));
    const HttpResponse scrape = HttpGet(url + "/metrics");
    EXPECT_EQ(scrape.status, 200);
    // One stored user and one added by the event make 2.
    EXPECT_THAT(SkerroSamples(scrape.body), Contains("skerro_active_users 2"));
    EXPECT_THAT(daemon.Process().Output(), ::testing::Not(HasSubstr("Too many open files")));
    std::printf(
        "[ figures  ] %zu descriptors at rest, at most %zu in the flood of %llu connections\n",
        atRest, most, static_cast<unsigned long long>(flood.Opened()));
    StopWithStatusZero(daemon);
}

// Before the stored users are registered (here: never, the store takes nothing) the cycle
// gauges already hold the period and the daemon's start, not 0.
TEST(MetricsTest, AProxyThatRefusesEveryAddIsSaidAtStartInHealthzAndInTheMetrics) {
    RedisServer redis;
    XrayStandin xray({"vless-inbound"});
    redis.Cli({"SADD", "vless_users", UserKey(1), UserKey(2), UserKey(3)});
    const std::string metrics = LoopbackAddress(FreePort());
    auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "300ms");
    environment.push_back("METRICS_LISTEN=" + metrics);
    environment.push_back("VLESS_INBOUND=wrong-tag");
    Daemon daemon(environment);
    // Refused adds do not keep the daemon from becoming ready; they are reported instead, in the
    // three places checked below.
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
        << daemon.Process().Output();

    const std::string refusal = "rpc error: code = NotFound desc = inbound wrong-tag not found";
    const auto refused = daemon.Entries("proxy refused users at start");
    // One entry sums up the three refused users with their count, rather than one entry for each.
    ASSERT_THAT(refused, SizeIs(1));
    EXPECT_THAT(refused[0], HasSubstr("ERROR"));
    EXPECT_THAT(refused[0], HasSubstr("\"users\":3,\"error\":\"" + refusal + "\""));
    const HttpResponse health = HttpGet("http://" + metrics + "/healthz");
    // The health check fails with 503 and gives the proxy's own error text, the same as in the
    // log.
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "the proxy refuses every add: " + refusal + "\n");

    // The cycles' adds are refused the same way, and none counts as a user the proxy holds.
    std::string body;
    // Two cycles are awaited so that the adds they repeat are in the counters too.
    ASSERT_TRUE(Eventually([&] {
        body = HttpGet("http://" + metrics + "/metrics").body;
        return sampleValue(body, "skerro_cycles_total") >= 2;
    })) << body;
    EXPECT_THAT(SkerroSamples(body),
                IsSupersetOf({"skerro_proxy_refusing_adds 1",
                              "skerro_proxy_calls_total{method=\"add\",result=\"ok\"} 0",
                              "skerro_proxy_calls_total{method=\"add\",result=\"exists\"} 0"}));
    // Three refusals at the start and three in each of at least two cycles make 3 + 2 * 3 = 9;
    // more cycles may have ended by the time of the scrape.
    EXPECT_GE(sampleValue(body, "skerro_proxy_calls_total{method=\"add\",result=\"error\"}"), 9);
    StopWithStatusZero(daemon);
}

// Follows one user's counter from absent to present, and checks that the query results move from
// not_found to ok without ever counting as errors.
TEST(MetricsTest, CumulativeQueriesThatFindNoCounterAreToldApartFromValues) {
    RedisServer redis;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    const std::string metrics = LoopbackAddress(FreePort());
    auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "300ms");
    environment.push_back("METRICS_LISTEN=" + metrics);
    environment.push_back("VLESS_COUNTERS=cumulative");
    environment.push_back("VLESS_NODE=n1");
    Daemon daemon(environment);
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
        << daemon.Process().Output();
    const std::string ok = "skerro_proxy_calls_total{method=\"query\",result=\"ok\"}";
    const std::string none = "skerro_proxy_calls_total{method=\"query\",result=\"not_found\"}";

    // No traffic yet, as from a proxy that keeps no counters per user: answered, no value.
    std::string body;
    // Two such answers show that a missing counter is met again in later queries and does not stop
    // them.
    ASSERT_TRUE(Eventually([&] {
        body = HttpGet("http://" + metrics + "/metrics").body;
        return sampleValue(body, none) >= 2;
    })) << body;
    EXPECT_EQ(sampleValue(body, ok), 0);

    // The first traffic creates the user's counter, so the next queries find a value.
    xray.AddTraffic(UserEmail(1), kMebibyte, 0);
    ASSERT_TRUE(Eventually([&] {
        body = HttpGet("http://" + metrics + "/metrics").body;
        return sampleValue(body, ok) >= 1;
    })) << body;
    // A missing counter is an answer, not a failure; counted as an error, it would make a proxy
    // with idle users look broken.
    EXPECT_EQ(sampleValue(body, "skerro_proxy_calls_total{method=\"query\",result=\"error\"}"), 0);
    StopWithStatusZero(daemon);
}

// Holds the daemon in the middle of its start by stalling the store, and reads the metrics and the
// health check in that state.
TEST(MetricsTest, TheCycleGaugesHoldTheStartWhileUsersAreRegistered) {
    RedisServer redis;
    // Only the daemon goes through the relay. The test's own commands reach Redis directly and are
    // not held up by the stall.
    Relay relay(redis.Port(), {});
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    // Stalled before the daemon starts, so the stored users cannot be read and registration cannot
    // finish until the stall is lifted.
    relay.Stall(true);
    const std::string metrics = LoopbackAddress(FreePort());
    auto environment = DaemonEnvironment(relay.Address(), xray.Address(), "3s");
    environment.push_back("METRICS_LISTEN=" + metrics);
    const double started =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Daemon daemon(environment);
    // The server may answer a moment before the period is known; the registration waits on.
    HttpResponse response;
    ASSERT_TRUE(Eventually([&] {
        response = HttpGet("http://" + metrics + "/metrics");
        return response.status == 200 &&
               ::testing::Value(SkerroSamples(response.body),
                                Contains("skerro_cycle_period_seconds 3"));
    })) << response.body
        << daemon.Process().Output();
    // Taken after the response has arrived, so it is an upper bound for the time in it.
    const double scraped =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::smatch match;
    // The leading line break ties the match to the start of a line, which passes over the HELP and
    // TYPE lines.
    ASSERT_TRUE(std::regex_search(
        response.body, match, std::regex("\nskerro_last_cycle_end_timestamp_seconds ([0-9.e+]+)")));
    // Rounding down accepts a gauge cut to whole seconds: a start at 100.7 may be shown as 100.
    EXPECT_GE(std::stod(match[1]), std::floor(started));
    EXPECT_LE(std::stod(match[1]), scraped);
    const HttpResponse health = HttpGet("http://" + metrics + "/healthz");
    // The server already answers, but says that the daemon is not ready and names both things
    // still outstanding.
    EXPECT_EQ(health.status, 503);
    EXPECT_THAT(health.body, HasSubstr("starting: the stored users are being registered\n"));
    EXPECT_THAT(health.body, HasSubstr("the store subscription is not made yet"));
    EXPECT_THAT(daemon.Entries("ready to accept vless connections..."), IsEmpty());

    // With the store answering again the same process completes its start, so the stall delayed it
    // and did not make it fail.
    relay.Stall(false);
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
    StopWithStatusZero(daemon);
}

// Every "expr" of a Grafana dashboard, with its variables set to match everything.
std::vector<std::string> dashboardQueries(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    google::protobuf::Struct dashboard;
    // A file that does not parse fails the test here, and the caller's check on the number of
    // queries fails with it.
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text.str(), &dashboard).ok());
    std::vector<std::string> queries;
    // Walks the JSON tree at any depth, so panels nested in rows are found as well. A lambda
    // cannot name itself, so it is passed to itself; the return type is written out because the
    // recursive calls need it before it could be deduced.
    auto collect = [&](const auto& self, const google::protobuf::Value& value) -> void {
        if (value.has_struct_value()) {
            for (const auto& [key, member] : value.struct_value().fields()) {
                if (key == "expr") {
                    std::string query = member.string_value();
                    // Grafana fills in these variables before it sends a query, and Prometheus
                    // cannot parse them. "[$__rate_interval]" becomes "[1m]", and "$instance"
                    // becomes the pattern ".*". The dollar sign is escaped because it is an anchor
                    // in a regular expression.
                    query = std::regex_replace(query, std::regex("\\$__rate_interval"), "1m");
                    queries.push_back(std::regex_replace(query, std::regex("\\$instance"), ".*"));
                } else {
                    self(self, member);
                }
            }
        } else if (value.has_list_value()) {
            for (const auto& item : value.list_value().values()) self(self, item);
        }
    };
    // The top-level object is wrapped in a Value so that the walk handles it like any nested one.
    google::protobuf::Value root;
    *root.mutable_struct_value() = dashboard;
    collect(collect, root);
    return queries;
}

TEST(MetricsTest, PrometheusScrapesTheDaemonWithTheShippedRulesAndDashboard) {
    RedisServer redis;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    const std::string metrics = LoopbackAddress(FreePort());
    // A short period makes several cycles fall within the first scrapes, which the rates further
    // down depend on.
    auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1s");
    environment.push_back("METRICS_LISTEN=" + metrics);
    Daemon daemon(environment);
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
    PrometheusServer prometheus(
        {.targets = {metrics}, .ruleFiles = {SKERRO_MONITORING_DIR "/skerro-alerts.yml"}});

    redis.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(2)});
    redis.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(3)});
    // The job label is not the daemon's own; Prometheus attaches it when it scrapes, as it does
    // the instance label checked below.
    const std::string upEvents = "skerro_events_total{kind=\"up\",job=\"skerro\"}";
    std::string answer;
    EXPECT_TRUE(Eventually(
        [&] {
            answer = prometheus.Query(upEvents);
            // Prometheus gives a sample as [time,"value"], so the comma, quotes and bracket
            // enclose the whole value: 12 would not match.
            return answer.find(",\"2\"]") != std::string::npos;
        },
        30s))
        << answer << prometheus.Output();
    EXPECT_THAT(answer, HasSubstr("\"instance\":\"" + metrics + "\""));
    // The stored user and the two added by events make 3.
    EXPECT_THAT(prometheus.Query("skerro_active_users"), HasSubstr(",\"3\"]"));

    // Every rule loaded and evaluated without an error.
    std::string rules;
    EXPECT_TRUE(Eventually([&] {
        rules = prometheus.Api("rules");
        // A rule's health is "unknown" until its first evaluation, so the wait ends when no rule
        // is left in that state. Only then do the checks for errors and firing alerts mean
        // anything.
        return rules.find("\"health\":\"unknown\"") == std::string::npos;
    }));
    for (const char* alert : {"SkerroDown", "SkerroProxyApiDown", "SkerroSubscriptionDown",
                              "SkerroStoreRefusingCharges", "SkerroChargesOfUnknownFate",
                              "SkerroUsageCarriedOverACycle", "SkerroCyclesOverrunning",
                              "SkerroCyclesMissing", "SkerroProxyApiFailing"}) {
        EXPECT_THAT(rules, HasSubstr("\"name\":\"" + std::string(alert) + "\""));
    }
    EXPECT_THAT(rules, ::testing::Not(HasSubstr("\"health\":\"err\"")));
    // The daemon, store and proxy are all in order here, so an alert that fires would be a false
    // alarm.
    EXPECT_THAT(rules, ::testing::Not(HasSubstr("\"state\":\"firing\"")));

    // The users carried no traffic: their counters do not exist, and every read says so. That is
    // no failure of the proxy.
    const std::regex notFound(
        "\nskerro_proxy_calls_total\\{method=\"stats\",result=\"not_found\"\\} [1-9]");
    std::string exposition;
    EXPECT_TRUE(Eventually([&] {
        exposition = HttpGet("http://" + metrics + "/metrics").body;
        return std::regex_search(exposition, notFound);
    })) << exposition;
    // Taken from the very response that showed the missing counters, so the three results are
    // compared at one moment.
    const std::vector<std::string> samples = SkerroSamples(exposition);
    EXPECT_THAT(samples, Contains("skerro_proxy_calls_total{method=\"stats\",result=\"ok\"} 0"));
    EXPECT_THAT(samples, Contains("skerro_proxy_calls_total{method=\"stats\",result=\"error\"} 0"));

    // Each of the dashboard's queries runs, and finds series once rates have samples enough.
    EXPECT_TRUE(Eventually([&] {
        // A rate needs at least two samples in its window, and this waits for three. The
        // comparison drops series that do not meet it, so a "metric" in the answer means that one
        // does.
        return prometheus.Query("count_over_time(skerro_cycles_total[1m]) >= 3")
                   .find("\"metric\":{") != std::string::npos;
    }));
    const std::vector<std::string> queries =
        dashboardQueries(SKERRO_MONITORING_DIR "/skerro-dashboard.json");
    // Pins the number of queries, so the loop cannot pass for want of anything to run. A query
    // added to the dashboard or taken out of it has to be reflected here.
    EXPECT_THAT(queries, SizeIs(17));
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        const std::string result = prometheus.Query(query);
        // A query that finds nothing still has the status "success", so the second check is what
        // shows that it returned a series.
        EXPECT_THAT(result, HasSubstr("\"status\":\"success\""));
        EXPECT_THAT(result, HasSubstr("\"metric\":{"));
    }
    StopWithStatusZero(daemon);
}

}  // namespace
}  // namespace skerro::testing
