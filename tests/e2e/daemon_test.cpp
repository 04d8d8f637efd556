// The built daemon doing its whole job against a real redis-server, a real SOCKS5 proxy and the
// proxy-API stand-in, read through its log lines.

#include "tests/e2e/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/banner_server.h"
#include "tests/support/free_port.h"
#include "tests/support/log_lines.h"
#include "tests/support/microsocks.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"
#include "tests/support/temp_directory.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Follows one daemon through the start and then through events, each published after the last
// one's log line has been seen. The cycle of an hour keeps periodic work out of the test, so what
// changes in the proxy comes from the start or from an event.
TEST(DaemonTest, RegistersStoredUsersAndFollowsEvents) {
    RedisServer redis;
    XrayStandin xray;
    // Two usable keys and one of 8 characters, under the minimum of 20. The short one must be
    // reported without holding up the others, which is why two users are registered below.
    redis.Cli({"SADD", "vless_users", UserKey(1), UserKey(2), "tooshort"});
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "1h"));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
        << daemon.Process().Output();

    // Nothing is waited for here: the entries of the start are expected to be in the log already
    // when the ready line appears. A change that logs ready earlier would break these checks.
    auto failed = daemon.Entries("failed to retrieve users");
    ASSERT_THAT(failed, SizeIs(1));
    EXPECT_THAT(failed[0], HasSubstr("\"error\":\"skipped members of vless_users shorter than 20 "
                                     "characters: \\\"tooshort\\\"\""));
    auto registering = daemon.Entries("registering users");
    ASSERT_THAT(registering, SizeIs(1));
    EXPECT_THAT(registering[0], HasSubstr("INFO"));
    // The closing brace is part of the match: it pins the number to exactly 2 and the field to the
    // end of the entry.
    EXPECT_THAT(registering[0], HasSubstr("\"users\":2}"));
    EXPECT_THAT(daemon.Entries("added user"), SizeIs(2));
    EXPECT_THAT(daemon.Entries("receiving streaming events"), SizeIs(1));
    EXPECT_THAT(xray.Emails(), ElementsAre(UserEmail(1), UserEmail(2)));

    redis.Cli({"PUBLISH", "proxy_events", "vless_down_" + UserKey(2)});
    ASSERT_TRUE(daemon.WaitFor("removed user successfully"));
    EXPECT_THAT(daemon.Entries("removed user successfully")[0],
                HasSubstr("\"uuid\":\"" + UserUUID(2) + "\""));

    redis.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(3)});
    ASSERT_TRUE(daemon.WaitFor("created user successfully"));
    EXPECT_THAT(xray.Emails(), ElementsAre(UserEmail(1), UserEmail(3)));

    // Event names are case-sensitive, so the same prefix in capitals is an unknown event. It has
    // to be logged with its whole payload, and user 4 must not be added.
    redis.Cli({"PUBLISH", "proxy_events", "VLESS_UP_" + UserKey(4)});
    ASSERT_TRUE(daemon.WaitFor("unknown event received"));
    EXPECT_THAT(daemon.Entries("unknown event received")[0],
                HasSubstr("\"payload\":\"VLESS_UP_" + UserKey(4) + "\"}"));

    // A key too short for a UUID, and a user the proxy already has: logged, and the listener
    // goes on.
    redis.Cli({"PUBLISH", "proxy_events", "vless_up_short"});
    // User 1 has been registered since the start, so the proxy itself refuses this one. Both
    // events come over one channel in order, which lets the checks below take failures[0] for the
    // short key and failures[1] for the duplicate.
    redis.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(1)});
    ASSERT_TRUE(daemon.WaitFor("failed to add user", 2));
    auto failures = daemon.Entries("failed to add user");
    EXPECT_THAT(failures[0], HasSubstr("ERROR"));
    EXPECT_THAT(failures[0], HasSubstr("shorter than 20"));
    EXPECT_THAT(failures[1], HasSubstr("\"uuid\":\"" + UserUUID(1) + "\",\"error\":\"rpc error"));

    StopWithStatusZero(daemon);
}

// One cycle has to do two things: charge user 1 and remove it once its quota is gone, and put back
// user 2, which the proxy has forgotten. The store is reached through the SOCKS5 proxy all the
// while.
TEST(DaemonTest, ChargesTrafficThroughTheSocksProxyAndRemovesUsedUpUsers) {
    RedisServer redis;
    Microsocks socks;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1), UserKey(2)});
    // User 1 has a daily quota of 1 MiB, which the traffic below uses up exactly. User 2 has 100
    // and sends nothing, so it is still entitled to be registered when the proxy loses it.
    redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(1), "1", UserKey(2), "100"});
    redis.Cli({"HSET", "proxy_quota_left", UserKey(1), "50"});
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "300ms", socks.Address()));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));

    // 1'048'576 bytes are 1 MiB, taken from both hashes: the daily quota goes from 1 to 0, which
    // brings the removal, and the total from 50 to 49.
    xray.AddTraffic(UserEmail(1), 1'048'576, 0);
    xray.Forget(UserEmail(2));
    ASSERT_TRUE(daemon.WaitFor("bandwidth allotted limit reached, removing user..."))
        << daemon.Process().Output();

    auto charged = daemon.Entries("updated bandwidth usage");
    // User 2 had no traffic, so the single entry also shows that a user with nothing to charge
    // gets no line.
    ASSERT_THAT(charged, SizeIs(1));
    EXPECT_THAT(charged[0], HasSubstr("\"uuid\":\"" + UserUUID(1) + "\",\"usage\":1,\"quota\":0}"));
    EXPECT_EQ(redis.Cli({"HGET", "proxy_daily_quota_left", UserKey(1)}), "0");
    EXPECT_EQ(redis.Cli({"HGET", "proxy_quota_left", UserKey(1)}), "49");
    // The used-up user is gone; the one the proxy lost is back.
    EXPECT_TRUE(Eventually([&] { return xray.Emails() == std::vector{UserEmail(2)}; }));
    StopWithStatusZero(daemon);
}

// Stops the daemon between reading counters and writing the charges. Counters are reset as they
// are read, so bytes read but not charged before the exit would be gone from the proxy and absent
// from the store. The test therefore adds up both sides and compares the sum with what was put in.
TEST(DaemonTest, AStopDuringACycleChargesWhatWasReadBeforeTheEnd) {
    constexpr int kUsers = 200;
    RedisServer redis;
    // A store far enough away that the stop comes while charges are on their way.
    Relay distance(redis.Port(), {.delay = 100ms});
    XrayStandin xray;
    std::vector<std::string> add = {"SADD", "vless_users"};
    std::vector<std::string> quota = {"HSET", "proxy_daily_quota_left"};
    // A daily quota of 1000 MiB against 2 MiB of traffic keeps every user registered, so no
    // removal disturbs the sum. The total quota is left unset on purpose: a charge then takes it
    // from nothing to -2, and its negative is the amount charged.
    for (int n = 1; n <= kUsers; ++n) {
        add.push_back(UserKey(n));
        quota.insert(quota.end(), {UserKey(n), "1000"});
    }
    redis.Cli(add);
    redis.Cli(quota);
    Daemon daemon(DaemonEnvironment(distance.Address(), xray.Address(), "1s"));
    // The wait is 60 s instead of the default 20 s, because the start has 200 users to handle with
    // a store behind a delay.
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections...", 1, 60s));
    for (int n = 1; n <= kUsers; ++n) xray.AddTraffic(UserEmail(n), 1'048'576, 1'048'576);

    // The first GetStats call shows that a cycle has begun to read. Stopping before it would find
    // nothing to settle, and stopping much later would find everything charged already.
    ASSERT_TRUE(Eventually([&] {
        for (const auto& call : xray.Calls()) {
            if (call.method.find("GetStats") != std::string::npos) return true;
        }
        return false;
    }));
    StopWithStatusZero(daemon);

    // Every byte read from the proxy reached the store; the rest is still in the proxy.
    std::int64_t unread = 0;
    double charged = 0;
    for (int n = 1; n <= kUsers; ++n) {
        unread += xray.Counter(UplinkCounter(UserEmail(n))).value_or(0) +
                  xray.Counter(DownlinkCounter(UserEmail(n))).value_or(0);
        // An empty answer means that this user has no total yet, so nothing was charged and its
        // bytes must still be in the proxy's counters.
        const std::string total = redis.Cli({"HGET", "proxy_quota_left", UserKey(n)});
        if (!total.empty()) charged -= std::stod(total);
    }
    // Without this, a daemon that read nothing before the stop would pass the sum below with all
    // its bytes still unread.
    EXPECT_GT(charged, 0);
    // The exact comparison of doubles holds because the amounts are whole bytes divided by a power
    // of two. If 150 users were charged, 300 MiB are in the store and the other 50 still hold 100
    // MiB, which makes the 400 MiB of 2.0 * 200.
    EXPECT_EQ(charged + static_cast<double>(unread) / 1'048'576, 2.0 * kUsers);
    EXPECT_THAT(daemon.Entries("unsettled usage"), IsEmpty());
}

TEST(DaemonTest, RefusedChargeIsChargedOnceWhenTheStoreTakesItAgain) {
    RedisServer redis;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(1), "10"});
    redis.Cli({"HSET", "proxy_quota_left", UserKey(1), "10"});
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "300ms"));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));

    // The policy is set before the limit. With a limit of one byte and noeviction the store
    // refuses writes that need memory with an OOM error, while a policy that evicts from all keys
    // could delete the quotas instead.
    redis.Cli({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    redis.Cli({"CONFIG", "SET", "maxmemory", "1"});
    xray.AddTraffic(UserEmail(1), 1'048'576, 1'048'576);
    // The refusal has to be seen before the limit is lifted, or the first attempt might succeed
    // and nothing would be sent again.
    ASSERT_TRUE(daemon.WaitFor("failed to update bandwidth"));
    EXPECT_THAT(daemon.Entries("failed to update bandwidth")[0], HasSubstr("\"error\":\"OOM "));

    redis.Cli({"CONFIG", "SET", "maxmemory", "0"});
    ASSERT_TRUE(daemon.WaitFor("updated bandwidth usage"));
    // The usage is 1 MiB up plus 1 MiB down, so 10 - 2 leaves 8. A retry that added the refused
    // charge to itself would show a usage of 4.
    EXPECT_THAT(daemon.Entries("updated bandwidth usage")[0],
                HasSubstr("\"usage\":2,\"quota\":8}"));
    // Later cycles charge nothing more.
    std::this_thread::sleep_for(1s);
    // The second of sleep spans about three cycles of 300 ms. Both hashes are checked, since a
    // repeated charge could reach one without the other.
    EXPECT_EQ(redis.Cli({"HGET", "proxy_daily_quota_left", UserKey(1)}), "8");
    EXPECT_EQ(redis.Cli({"HGET", "proxy_quota_left", UserKey(1)}), "8");
    EXPECT_THAT(daemon.Entries("updated bandwidth usage"), SizeIs(1));
    StopWithStatusZero(daemon);
}

TEST(DaemonTest, ProxyApiDownAtStartOrRestartedGetsTheUsersBack) {
    RedisServer redis;
    XrayStandin xray;
    xray.Stop();
    redis.Cli({"SADD", "vless_users", UserKey(1), UserKey(2)});
    redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(1), "100", UserKey(2), "100"});
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "300ms"));
    // The daemon must become ready although no user could be added: an absent proxy does not end
    // the start. The failures are logged at DEBUG, one for each of the two users.
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
    auto failed = daemon.Entries("failed to add user");
    ASSERT_THAT(failed, SizeIs(2));
    EXPECT_THAT(failed[0], HasSubstr("DEBUG"));
    // A proxy away refused nothing: its loss is told on its own.
    EXPECT_THAT(daemon.Entries("proxy refused users at start"), IsEmpty());

    xray.Start();
    EXPECT_TRUE(Eventually([&] { return xray.Emails().size() == 2; }));

    // Killed and restarted while the daemon runs: empty again, refilled by the next cycles,
    // and the traffic counted before the crash is not charged twice.
    xray.AddTraffic(UserEmail(1), 1'048'576, 0);
    // The charge must be in the store before the proxy goes away, or the counter would be lost
    // with it and the final value would prove nothing about charging twice.
    ASSERT_TRUE(daemon.WaitFor("updated bandwidth usage"));
    xray.Stop();
    xray.Start();
    EXPECT_TRUE(Eventually([&] { return xray.Emails().size() == 2; }));
    std::this_thread::sleep_for(700ms);
    // No total quota was set, so one charge of 1 MiB leaves -1, and a second charge of the same
    // bytes would leave -2. The sleep before it gives the daemon at least two more cycles of 300
    // ms to make that mistake.
    EXPECT_EQ(redis.Cli({"HGET", "proxy_quota_left", UserKey(1)}), "-1");
    StopWithStatusZero(daemon);
}

// gRPC honours these variables by default and would send its connection through the proxy they
// name. The daemon has to reach its proxy API directly whatever the operator's shell exports.
TEST(DaemonTest, ProxyVariablesOfTheEnvironmentDoNotRerouteTheProxyApi) {
    RedisServer redis;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    // Each variable names a listener that counts the connections it is offered.
    for (const char* variable : {"http_proxy", "https_proxy", "grpc_proxy"}) {
        SCOPED_TRACE(variable);
        Relay recorder(xray.Port(), {});
        auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
        environment.push_back(std::string(variable) + "=http://" + recorder.Address());
        Daemon daemon(environment);
        ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
            << daemon.Process().Output();
        ASSERT_TRUE(Eventually([&] { return xray.Emails() == std::vector{UserEmail(1)}; }));
        StopWithStatusZero(daemon);
        EXPECT_EQ(recorder.Accepted(), 0u);
        xray.Forget(UserEmail(1));
    }
}

// Each case starts a daemon with other settings and compares a run of adjacent fields, so their
// order and their text count as well as their values. The passwords are then searched for in
// everything the daemon wrote, not just in this line.
TEST(DaemonTest, TheSettingsInForceAreOneLineAtStartWithoutASecret) {
    RedisServer redis;
    XrayStandin xray;
    const std::string storeSecret = "hunter2-Store";
    const std::string sentinelSecret = "hunter2-Sentinel";
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        std::string fields;  // what the line holds after its message
    };
    const std::vector<Case> cases = {
        {"a store of its own",
         {"STORAGE_PASSWORD=" + storeSecret, "STORAGE_JOURNAL=", "VLESS_INBOUND=in-1"},
         "\"file\":\"none\",\"proxy_api\":\"" + xray.Address() +
             "\",\"inbound\":\"in-1\",\"store\":\"" + redis.Address() +
             "\",\"store_proxy\":\"none\",\"store_tls\":\"off\",\"journal\":\"none\","
             "\"counters\":\"reset\",\"node\":\"\",\"cycle\":\"1h\",\"metrics\":\"none\"}"},
        {"Sentinels, cumulative counters, a store written as a URL with its password",
         {"STORAGE_ENDPOINT=redis://default:" + storeSecret + "@" + redis.Address(),
          "STORAGE_SENTINEL_ADDRESSES=127.0.0.1:1,127.0.0.1:2",
          "STORAGE_SENTINEL_PASSWORD=" + sentinelSecret, "STORAGE_JOURNAL=/tmp/u.journal",
          "VLESS_COUNTERS=cumulative", "VLESS_NODE=n1", "METRICS_LISTEN=127.0.0.1:0"},
         "\"store\":\"sentinels 127.0.0.1:1,127.0.0.1:2 master mymaster\",\"store_proxy\":"
         "\"none\",\"store_tls\":\"off\",\"journal\":\"/tmp/u.journal\",\"counters\":"
         "\"cumulative\",\"node\":\"n1\",\"cycle\":\"1h\",\"metrics\":\"127.0.0.1:0\"}"},
        {"a store written as a URL with its password",
         {"STORAGE_ENDPOINT=redis://default:" + storeSecret + "@" + redis.Address()},
         "\"store\":\"redis://(hidden)@" + redis.Address() + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
        // The case's settings come after the defaults, so a STORAGE_ENDPOINT given by a case
        // follows the plain one already there. The expected fields rely on the later one counting.
        environment.insert(environment.end(), c.settings.begin(), c.settings.end());
        Daemon daemon(environment);
        ASSERT_TRUE(daemon.WaitFor("settings in force")) << daemon.Process().Output();
        const auto lines = daemon.Entries("settings in force");
        ASSERT_THAT(lines, SizeIs(1));
        EXPECT_THAT(lines[0], HasSubstr("INFO"));
        EXPECT_THAT(lines[0], HasSubstr(c.fields));
        // Settings that no start accepts end it, after the line.
        daemon.Process().Signal(SIGTERM);
        // The exit status is not checked, because a case may end by itself with an error. The wait
        // matters all the same: the output searched below then includes what was logged on the way
        // out.
        daemon.Process().WaitForExit(20s);
        const std::string output = daemon.Process().Output() + daemon.Process().ErrorOutput();
        EXPECT_THAT(output, Not(HasSubstr(storeSecret)));
        EXPECT_THAT(output, Not(HasSubstr(sentinelSecret)));
    }
}

// What an eviction policy would take differs with the way counters are read: the line names the
// keys of the way in force, and what their loss costs.
TEST(DaemonTest, TheEvictionWarningNamesWhatTheWayOfCountingKeeps) {
    // allkeys-lru may evict any key once memory is full, with or without an expiry, so both ways
    // of counting have records at stake. Both passes use this one store and differ in the daemon's
    // settings alone.
    RedisServer redis({.config = {"maxmemory 100mb", "maxmemory-policy allkeys-lru"}});
    XrayStandin xray;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{},
         "\"keys\":\"skerro:charge:*\",\"at_stake\":\"a batch of charges sent again after "
         "its mark was evicted is charged twice\""},
        {{"VLESS_COUNTERS=cumulative", "VLESS_NODE=edge-1"},
         "\"keys\":\"skerro:counters:edge-1\",\"at_stake\":\"evicted, the node's record of what "
         "its counters were charged up to is lost, and the next cycle charges all they hold a "
         "second time\""},
    };
    for (const auto& [settings, stake] : cases) {
        SCOPED_TRACE(stake);
        auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
        environment.insert(environment.end(), settings.begin(), settings.end());
        Daemon daemon(environment);
        ASSERT_TRUE(daemon.WaitFor("store may evict charge records")) << daemon.Process().Output();
        const auto lines = daemon.Entries("store may evict charge records");
        ASSERT_THAT(lines, SizeIs(1));
        EXPECT_THAT(lines[0], HasSubstr("\"maxmemory_policy\":\"allkeys-lru\""));
        EXPECT_THAT(lines[0], HasSubstr(stake));
        StopWithStatusZero(daemon);
    }
}

// Each endpoint fails at a different stage: nothing listens on the free port, one server answers
// the HTTP/2 opening in HTTP/1.1, and one sends an SSH banner. The log must carry the library's
// own reason, which tells an operator a wrong port from a stopped proxy.
TEST(DaemonTest, AProxyApiThatCannotBeReachedIsLostWithTheReason) {
    RedisServer redis;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    BannerServer http("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    BannerServer ssh("SSH-2.0-OpenSSH_9.2p1\r\n");
    const std::pair<std::string, std::string> cases[] = {
        {LoopbackAddress(FreePort()), "Connection refused"},
        {http.Address(), "Trying to connect an http1.x server"},
        {ssh.Address(), "Failed parsing HTTP/2"},
    };
    for (const auto& [endpoint, reason] : cases) {
        SCOPED_TRACE(endpoint);
        Daemon daemon(DaemonEnvironment(redis.Address(), endpoint, "1h"));
        ASSERT_TRUE(daemon.WaitFor("proxy api connection lost")) << daemon.Process().Output();
        const auto lost = daemon.Entries("proxy api connection lost");
        ASSERT_THAT(lost, SizeIs(1));
        EXPECT_THAT(lost[0], HasSubstr("\"endpoint\":\"" + endpoint +
                                       "\",\"error\":\"rpc error: code = Unavailable desc = "));
        EXPECT_THAT(lost[0], HasSubstr(reason));
        StopWithStatusZero(daemon);
    }

    // From here on the connection works first and is lost later, unlike the endpoints above, which
    // never gave one.
    SCOPED_TRACE("a proxy that goes away");
    XrayStandin xray;
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "1h"));
    // An added user proves that the connection was up before the stop. With a cycle of an hour no
    // reading of counters comes along to fail, so the loss has to be noticed from the state of the
    // connection.
    ASSERT_TRUE(daemon.WaitFor("added user")) << daemon.Process().Output();
    xray.Stop();
    ASSERT_TRUE(daemon.WaitFor("proxy api connection lost")) << daemon.Process().Output();
    // Dropped; or, when the channel tried again before the watcher looked, refused.
    EXPECT_THAT(daemon.Entries("proxy api connection lost")[0],
                ::testing::ContainsRegex("\"error\":\"(the connection was closed|rpc error: "
                                         "code = Unavailable desc = .*Connection refused)\"}"));
    StopWithStatusZero(daemon);
}

// The daemon has to outlive the loss of its subscription and take it up again by itself. Redis
// keeps no events for absent subscribers, so subscribing again is not enough: the users must also
// be compared with the store to make up for what was published meanwhile.
TEST(DaemonTest, StoreGoneWhileListeningIsRiddenThrough) {
    RedisServer redis;
    XrayStandin xray;
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "1h"));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
    redis.Stop();
    ASSERT_TRUE(daemon.WaitFor("failed to subscribe to events"));
    EXPECT_THAT(daemon.Process().Output(),
                HasSubstr("\"M\":\"redis: discarding bad PubSub connection: %s[EOF]\"}"));
    // This entry is not waited for: it must come before the failed attempt to subscribe again,
    // which was awaited above. A single entry is expected for the one loss.
    auto lost = daemon.Entries("failed to receive event");
    ASSERT_THAT(lost, SizeIs(1));
    EXPECT_THAT(lost[0], HasSubstr("ERROR"));

    redis.Start();
    // Reconciling is the last step of the recovery, so once it is logged the new subscription must
    // be in the log too.
    ASSERT_TRUE(daemon.WaitFor("reconciled users with the store"));
    EXPECT_THAT(daemon.Entries("subscribed to events again"), SizeIs(1));
    StopWithStatusZero(daemon);
}

TEST(DaemonTest, StorePasswordNeverAppearsInTheOutput) {
    const std::string secret = "hunter2-Secret";
    XrayStandin xray;
    // A server that refuses the password, and an old one whose refusal of HELLO quotes its
    // arguments back.
    for (bool hello : {true, false}) {
        SCOPED_TRACE(hello);
        RedisServer::Options options{.password = "the-right-one"};
        // Renaming a command to an empty name disables it in Redis, so HELLO is answered as an
        // unknown command and the login has to go on without it.
        if (!hello) options.config.push_back("rename-command HELLO \"\"");
        RedisServer redis(options);
        auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
        environment.push_back("STORAGE_PASSWORD=" + secret);
        // This setting also changes the message key from M to msg. Daemon::WaitFor looks for M and
        // would time out, so the wait below searches the output for the bare text.
        environment.push_back("LOGGER_DEBUG=false");  // callers and stack traces as well
        Daemon daemon(environment);

        // No subscription without a login: it is tried again until the daemon is stopped.
        ASSERT_TRUE(daemon.Process().WaitForOutput("failed to subscribe to events", 20s));
        StopWithStatusZero(daemon);
        const std::string output = daemon.Process().Output() + daemon.Process().ErrorOutput();
        // The refusal shows that the password was really sent. Without it, the absence of the
        // secret could simply mean that no login was tried.
        EXPECT_THAT(output, HasSubstr("WRONGPASS"));
        EXPECT_THAT(output, ::testing::Not(HasSubstr(secret)));
    }
}

TEST(DaemonTest, LibraryMessagesAreLogLinesNotStandardError) {
    RedisServer redis;
    XrayStandin xray;
    // A stored key whose last bytes are no UTF-8: protobuf complains of every text field made
    // from it, at registration and in each cycle.
    redis.Cli({"SADD", "vless_users", UserKey(1).substr(0, 30) + "\xff\xfe"});
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "300ms"));
    const std::string complaint = "contains invalid UTF-8 data";
    // The wait is for six complaints, not one, so that the loop below has several lines to check
    // and a single redirected message is not enough.
    ASSERT_TRUE(daemon.Process().WaitForOutput(complaint, 20s, 6))
        << daemon.Process().ErrorOutput();
    StopWithStatusZero(daemon);

    // Protobuf writes to standard error unless its log output is redirected, so one stray line
    // there means that a message went round the logger.
    EXPECT_EQ(daemon.Process().ErrorOutput(), "");
    std::istringstream lines(daemon.Process().Output());
    for (std::string line; std::getline(lines, line);) {
        if (line.find(complaint) == std::string::npos) continue;
        EXPECT_THAT(line, ::testing::StartsWith("{\"L\":\"\\u001b[31mERROR\\u001b[0m\""));
        EXPECT_THAT(line, HasSubstr(",\"M\":\"protobuf: String field '"));
    }
}

TEST(DaemonTest, StartsAmongThousandsOfUnrelatedVariables) {
    RedisServer redis;
    XrayStandin xray;
    auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
    // The names and values add up to about 620 kB of environment, while the settings that matter
    // stand at its front. The daemon must find those and start normally.
    for (int i = 0; i < 5000; ++i) {
        environment.push_back("UNRELATED_VARIABLE_" + std::to_string(i) + "=" +
                              std::string(100, 'x'));
    }
    Daemon daemon(environment);
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
        << daemon.Process().ErrorOutput();
    StopWithStatusZero(daemon);
}

TEST(DaemonTest, CycleThatIsNoPeriodIsFatal) {
    RedisServer redis;
    XrayStandin xray;
    // The three fail for different reasons: 90 has no unit, 0 gives no time between cycles, and
    // -5m is negative. Each must end the start with status 1 before any user is registered,
    // instead of falling back to a default.
    for (const char* cycle : {"90", "0", "-5m"}) {
        SCOPED_TRACE(cycle);
        Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), cycle));
        EXPECT_EQ(daemon.Process().WaitForExit(20s), 1);
        auto fatal = daemon.Entries("failed to parse cycle interval");
        ASSERT_THAT(fatal, SizeIs(1));
        EXPECT_THAT(fatal[0], HasSubstr("FATAL"));
        EXPECT_THAT(daemon.Entries("registering users"), IsEmpty());
    }
}

TEST(DaemonTest, ProxyApiEndpointThatMakesNoChannelIsFatal) {
    RedisServer redis;
    // One endpoint is empty and the other has a scheme with no name behind it. Neither gives the
    // library a target, so this fails while the channel is being made, before any attempt to
    // connect.
    for (const char* endpoint : {"", "dns:///"}) {
        SCOPED_TRACE(endpoint);
        Daemon daemon(DaemonEnvironment(redis.Address(), endpoint, "1h"));
        EXPECT_EQ(daemon.Process().WaitForExit(20s), 1);
        auto fatal = daemon.Entries("failed to dial xray api");
        ASSERT_THAT(fatal, SizeIs(1));
        // The library's own reason, not its complaint on standard error.
        EXPECT_THAT(fatal[0], HasSubstr("channel stack builder failed: UNKNOWN: the target uri is "
                                        "not valid"));
        EXPECT_EQ(daemon.Process().ErrorOutput(), "");
        EXPECT_THAT(daemon.Entries("registering users"), IsEmpty());
    }
}

TEST(DaemonTest, ProxyApiEndpointWithoutAPortOrOneOutOfRangeIsFatal) {
    RedisServer redis;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    // The library would take the port modulo 65536: the stand-in's own; without a port it would
    // dial 443 for ever.
    const std::string wrapping = "127.0.0.1:" + std::to_string(xray.Port() + 65536);
    const std::pair<std::string, std::string> cases[] = {
        {wrapping, "address " + wrapping + ": invalid port"},
        {"dns:///" + wrapping, "address " + wrapping + ": invalid port"},
        {"127.0.0.1", "address 127.0.0.1: missing port"},
    };
    for (const auto& [endpoint, reason] : cases) {
        SCOPED_TRACE(endpoint);
        Daemon daemon(DaemonEnvironment(redis.Address(), endpoint, "1h"));
        EXPECT_EQ(daemon.Process().WaitForExit(20s), 1);
        auto fatal = daemon.Entries("failed to dial xray api");
        ASSERT_THAT(fatal, SizeIs(1));
        EXPECT_THAT(fatal[0], HasSubstr("\"error\":\"" + reason + "\""));
        EXPECT_THAT(daemon.Entries("registering users"), IsEmpty());
        // User 1 is in the store, so a daemon that had dialled the wrapped port would have tried
        // to register it here. No calls at all shows that the port was refused and not reduced.
        EXPECT_THAT(xray.Calls(), IsEmpty());
    }
}

TEST(DaemonTest, AUsageJournalThatCannotBeOpenedIsFatal) {
    RedisServer redis;
    XrayStandin xray;
    // The first path lies in a directory that does not exist, and the second treats a regular file
    // as a directory. Neither can be created, even by root, so the test does not depend on who
    // runs it.
    for (const char* path :
         {"/nonexistent-directory/usage.journal", "/etc/hostname/usage.journal"}) {
        SCOPED_TRACE(path);
        auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
        environment.push_back(std::string("STORAGE_JOURNAL=") + path);
        Daemon daemon(environment);
        EXPECT_EQ(daemon.Process().WaitForExit(20s), 1);
        auto fatal = daemon.Entries("failed to open usage journal");
        ASSERT_THAT(fatal, SizeIs(1));
        EXPECT_THAT(fatal[0], HasSubstr("FATAL"));
        EXPECT_THAT(fatal[0], HasSubstr(path));
        EXPECT_THAT(daemon.Entries("registering users"), IsEmpty());
    }
}

TEST(DaemonTest, CycleBeyondTheClocksRangeNeverComes) {
    RedisServer redis;
    XrayStandin xray;
    redis.Cli({"SADD", "vless_users", UserKey(1)});
    // This is the largest signed 64-bit count of nanoseconds, some 292 years. It is a valid
    // period, but adding it to the present time overflows, so the due time must be capped or
    // handled apart.
    Daemon daemon(DaemonEnvironment(redis.Address(), xray.Address(), "9223372036854775807ns"));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."));
    xray.AddTraffic(UserEmail(1), 1'048'576, 0);
    // A due time that wrapped into the past made cycles run back to back.
    std::this_thread::sleep_for(2s);
    for (const auto& call : xray.Calls()) EXPECT_THAT(call.method, Not(HasSubstr("GetStats")));
    // Reading with reset would have set the counter to zero, so the full 1 MiB confirms that no
    // cycle touched it.
    EXPECT_EQ(xray.Counter(UplinkCounter(UserEmail(1))), 1'048'576);
    StopWithStatusZero(daemon);
}

TEST(DaemonTest, StrippedBinaryKeepsTheCallersPositionOnTheFirstFrame) {
    const TempDirectory scratch("stripped");
    const std::string stripped = scratch.File("skerro");
    // strip rewrites the file it is given, so it works on a copy in the scratch directory and
    // leaves the binary that the other tests start as it was.
    std::filesystem::copy_file(SKERRO_BINARY, stripped);
    ChildProcess strip({.argv = {"/usr/bin/strip", stripped}, .environment = {}});
    ASSERT_EQ(strip.WaitForExit(60s), 0) << strip.ErrorOutput();

    RedisServer redis;
    XrayStandin xray;
    // A plain string under this key makes the store answer the reading of the set with a type
    // error. That is a sure way to get an error entry with a caller and a stack trace.
    redis.Cli({"SET", "vless_users", "not a set"});
    auto environment = DaemonEnvironment(redis.Address(), xray.Address(), "1h");
    environment.push_back("LOGGER_DEBUG=false");  // callers and stack traces
    Daemon daemon(environment, {.program = stripped});
    // Standard keys: "msg", not "M".
    ASSERT_TRUE(daemon.Process().WaitForOutput(JsonText("msg", "failed to retrieve users"), 20s))
        << daemon.Process().ErrorOutput();
    // The entry is found although its key is msg, because Entries accepts either key, unlike
    // Daemon::WaitFor.
    const std::string entry = daemon.Entries("failed to retrieve users").at(0);
    const std::optional<std::string> caller = LogField(entry, "caller");
    ASSERT_TRUE(caller && !caller->empty()) << entry;
    // The function is not known without symbols; the frame and the call's position are: the
    // trace's first two lines.
    std::istringstream trace(LogField(entry, "stacktrace").value_or(""));
    std::string function;
    std::string position;
    ASSERT_TRUE(std::getline(trace, function) && std::getline(trace, position)) << entry;
    EXPECT_EQ(function, "undefined") << entry;
    EXPECT_THAT(position, ::testing::StartsWith("\t")) << entry;
    // The caller is the short form of the position in the trace. If the caller were
    // store/users.cpp:42, the line would have to end in /store/users.cpp:42, so both must name the
    // same call and not a frame of the logger.
    EXPECT_THAT(position, ::testing::EndsWith("/" + *caller)) << entry;
    StopWithStatusZero(daemon);
}

}  // namespace
}  // namespace skerro::testing
