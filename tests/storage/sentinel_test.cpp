// The store client finding its master through real Sentinels (a master, a replica and three
// Sentinels on loopback), following it through failovers, and passing over Sentinels that are
// down, silent or wrong.
#include "storage/sentinel.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "storage/direct_dialer.h"
#include "storage/redis.h"
#include "storage/retry.h"
#include "storage/socks5_dialer.h"
#include "tests/storage/captured_log.h"
#include "tests/storage/fake_redis.h"
#include "tests/support/store_clients.h"
#include "tests/support/free_port.h"
#include "tests/support/log_lines.h"
#include "tests/support/microsocks.h"
#include "tests/support/sentinel_group.h"
#include "tests/support/tls_files.h"

namespace skerro::storage {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using testing::CapturedLog;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::FakeRedis;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JsonText;
using testing::SentinelGroup;
using ::testing::SizeIs;
using testing::WithMessage;

// Where the endpoint points when the Sentinels are set: nothing listens there.
constexpr const char* kUnusedEndpoint = "127.0.0.1:1";

std::shared_ptr<Client> sentinelClient(const CapturedLog& log, std::vector<std::string> sentinels,
                                       const std::string& master = SentinelGroup::kMaster,
                                       const std::string& proxy = "",
                                       const std::string& password = "",
                                       const std::string& sentinelPassword = "") {
    return testing::SentinelClient(log.Logger(), {.sentinels = std::move(sentinels),
                                                  .master = master,
                                                  .proxy = proxy,
                                                  .password = password,
                                                  .sentinelPassword = sentinelPassword});
}

// Whether a write through `client` now lands on `server` (and so went to it, not elsewhere).
bool writesReach(Client& client, const testing::RedisServer& server, const std::string& value) {
    if (!client.Do({"SET", "probe", value})) return false;
    return server.Cli({"GET", "probe"}) == value;
}

TEST(SentinelClient, FindsTheMasterDirectlyOrThroughAProxyWithPasswords) {
    struct Case {
        const char* name;
        bool throughProxy;
        std::string password;
        std::string sentinelPassword;
    };
    const Case cases[] = {
        {"direct", false, "", ""},
        {"through microsocks", true, "", ""},
        {"passwords for the store and for the Sentinels", false, "store-pw", "sentinel-pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SentinelGroup group({.password = c.password, .sentinelPassword = c.sentinelPassword});
        std::optional<testing::Microsocks> proxy;
        if (c.throughProxy) proxy.emplace();
        CapturedLog log;
        auto client = sentinelClient(log, group.SentinelAddresses(), SentinelGroup::kMaster,
                                     proxy ? proxy->Address() : "", c.password, c.sentinelPassword);
        auto set = client->Do({"SET", "where", "master"});
        ASSERT_TRUE(set.has_value()) << set.error().message;
        EXPECT_EQ(group.Master().Cli({"GET", "where"}), "master");
        auto found = WithMessage(log.Lines(), "store master found");
        ASSERT_THAT(found, SizeIs(1));
        EXPECT_THAT(found[0], AllOf(HasSubstr("\"level\":\"INFO\""),
                                    HasSubstr(JsonText("master", SentinelGroup::kMaster)),
                                    HasSubstr(JsonText("address", group.Master().Address()))));
        // A subscription goes to the master too.
        auto subscription = client->Subscribe("proxy_events");
        ASSERT_TRUE(subscription->Subscribed());
        group.Master().Cli({"PUBLISH", "proxy_events", "hello"});
        auto message = subscription->Receive();
        ASSERT_TRUE(message.has_value()) << message.error().message;
        EXPECT_EQ(message->payload, "hello");
        EXPECT_THAT(WithMessage(log.Lines(), "store sentinel unreachable"), IsEmpty());
    }
}

TEST(SentinelClient, ReachesTheNewMasterAfterAFailover) {
    struct Case {
        const char* name;
        bool kill;  // the master is killed; otherwise a Sentinel is told to fail over
        bool throughProxy;
    };
    const Case cases[] = {
        {"SENTINEL FAILOVER", false, false},
        {"master killed", true, false},
        {"master killed, through microsocks", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SentinelGroup group;
        std::optional<testing::Microsocks> proxy;
        if (c.throughProxy) proxy.emplace();
        CapturedLog log;
        auto client = sentinelClient(log, group.SentinelAddresses(), SentinelGroup::kMaster,
                                     proxy ? proxy->Address() : "");
        const std::string before = group.Master().Address();
        ASSERT_TRUE(writesReach(*client, group.Master(), "before"));
        auto subscription = client->Subscribe("proxy_events");
        ASSERT_TRUE(subscription->Subscribed());

        if (c.kill) {
            group.KillMaster();
        } else {
            group.Failover();
        }
        // Writes may fail while the pool lets go of the old master; then they land on the new
        // one, never on the old (which, told to fail over, stays a master for several seconds).
        int n = 0;
        ASSERT_TRUE(Eventually(
            [&] { return writesReach(*client, group.Master(), "after " + std::to_string(++n)); },
            30s));
        auto found = WithMessage(log.Lines(), "store master found");
        ASSERT_THAT(found, SizeIs(2));
        EXPECT_THAT(found[1], AllOf(HasSubstr(JsonText("address", group.Master().Address())),
                                    HasSubstr(JsonText("previous", before))));

        // The subscription's connection broke with the old master, or was ended when the master
        // moved; subscribing again reaches the new master.
        ASSERT_TRUE(Eventually(
            [&] {
                if (!subscription->Subscribed()) subscription->Start();
                if (!subscription->Subscribed()) return false;
                group.Master().Cli({"PUBLISH", "proxy_events", "after"});
                auto message = subscription->Receive();
                return message.has_value() && message->payload == "after";
            },
            30s));
    }
}

// Told to fail over, the Sentinels leave the old master a master until they demote it, some ten
// seconds on, and only then end its clients' connections. Here it cannot be demoted at all (as
// when it is cut off from the Sentinels but not from the client): the client must leave it on
// the Sentinels' word alone, or its pooled connections would write to it, and its subscription
// wait on it, for ever.
TEST(SentinelClient, LeavesAnOldMasterThatIsNotDemoted) {
    SentinelGroup group(
        {.firstMasterConfig = {"rename-command SLAVEOF \"\"", "rename-command REPLICAOF \"\""}});
    CapturedLog log;
    auto client = sentinelClient(log, group.SentinelAddresses());
    ASSERT_TRUE(writesReach(*client, group.Master(), "before"));
    auto subscription = client->Subscribe("proxy_events");
    ASSERT_TRUE(subscription->Subscribed());
    testing::RedisServer& old = group.Master();
    // Waits on the old master's connection, which nothing would end.
    auto received = std::async(std::launch::async, [&] { return subscription->Receive(); });

    group.Failover();
    int n = 0;
    ASSERT_TRUE(Eventually(
        [&] { return writesReach(*client, group.Master(), "after " + std::to_string(++n)); }, 30s));
    EXPECT_EQ(old.Cli({"ROLE"}).substr(0, 6), "master");

    const bool interrupted = received.wait_for(30s) == std::future_status::ready;
    if (!interrupted) old.Stop();  // ends the wait, so that the test can end
    ASSERT_TRUE(interrupted);
    auto moved = received.get();
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message, "redis: store master moved");
    // Subscribed again, on the new master.
    ASSERT_TRUE(subscription->Subscribe().has_value());
    group.Master().Cli({"PUBLISH", "proxy_events", "after"});
    auto message = subscription->Receive();
    ASSERT_TRUE(message.has_value()) << message.error().message;
    EXPECT_EQ(message->payload, "after");
}

// With TLS on, the Sentinels are reached over TLS as the master is, directly or through the
// proxy: here a Sentinel reached at its TLS port watches the master at its TLS port.
TEST(SentinelClient, FindsTheMasterOverTls) {
    testing::TlsFiles files;
    const testing::RedisServer::Tls tls{
        .cert = files.Server().cert, .key = files.Server().key, .ca = files.CA()};
    testing::RedisServer master({.tls = tls});
    testing::RedisServer sentinel(
        {.config = {"tls-replication yes", "sentinel monitor " +
                                               std::string(SentinelGroup::kMaster) + " 127.0.0.1 " +
                                               std::to_string(master.TlsPort()) + " 1"},
         .tls = tls,
         .sentinel = true});
    for (bool throughProxy : {false, true}) {
        SCOPED_TRACE(throughProxy ? "through microsocks" : "direct");
        std::optional<testing::Microsocks> proxy;
        if (throughProxy) proxy.emplace();
        CapturedLog log;
        Config config;
        config.Endpoint = kUnusedEndpoint;
        config.Proxy = proxy ? proxy->Address() : "";
        config.Tls = {.Enabled = true, .CA = files.CA()};
        config.Sentinel.Addresses = {"127.0.0.1:" + std::to_string(sentinel.TlsPort())};
        auto client = NewRedis(config, log.Logger()).value();
        auto set = client->Do({"SET", "over", "tls"});
        ASSERT_TRUE(set.has_value()) << set.error().message;
        EXPECT_EQ(master.Cli({"GET", "over"}), "tls");
        EXPECT_THAT(WithMessage(log.Lines(), "store master found"),
                    ElementsAre(HasSubstr(
                        JsonText("address", "127.0.0.1:" + std::to_string(master.TlsPort())))));
    }
    // A Sentinel that speaks TLS is not reached without it.
    CapturedLog log;
    Config cleartext;
    cleartext.Endpoint = kUnusedEndpoint;
    cleartext.Proxy = "";
    cleartext.Sentinel.Addresses = {"127.0.0.1:" + std::to_string(sentinel.TlsPort())};
    auto refused = NewRedis(cleartext, log.Logger()).value()->Do({"PING"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::kUnavailable);
    EXPECT_THAT(WithMessage(log.Lines(), "store sentinel unreachable"), SizeIs(1));
}

// The waits a Sentinel is given: a connect that the peer never completes, and a read that
// nothing answers, each end with an error instead of waiting on.
TEST(SentinelDialer, BoundsItsConnectsAndReads) {
    // A listener whose queue is full and that never accepts: a further connect is never
    // completed.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = testing::LoopbackSocketAddress(0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    const std::string full = testing::LoopbackAddress(ntohs(address.sin_port));
    std::vector<Result<Socket>> queued;
    DirectDialer bounded(200ms);
    Result<Socket> dialed;
    // The queue takes one or two before it is full.
    for (int n = 0; n < 4; ++n) {
        dialed = bounded.Dial("tcp", full);
        if (!dialed) break;
        queued.push_back(std::move(dialed));
    }
    ASSERT_FALSE(dialed.has_value());
    EXPECT_THAT(dialed.error().message, HasSubstr("connect: Connection timed out"));
    ::close(listener);

    FakeRedis silent([](const std::vector<std::string>&, int) {
        return std::optional<FakeRedis::Action>(FakeRedis::Action{});
    });
    testing::Microsocks proxy;
    auto socks = Socks5Dialer::New(proxy.Address(), 200ms);
    ASSERT_TRUE(socks.has_value());
    for (const Dialer* dialer : std::initializer_list<const Dialer*>{&bounded, socks->get()}) {
        auto socket = dialer->Dial("tcp", silent.Address());
        ASSERT_TRUE(socket.has_value()) << socket.error().message;
        Connection connection(std::move(*socket));
        auto reply = Call(connection, {"PING"});
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().code, ErrorCode::kUnavailable);
    }
}

TEST(SentinelClient, PassesOverSentinelsThatAreDownOrSilent) {
    SentinelGroup group;
    // A Sentinel that takes connections and never answers, and one that is not running.
    FakeRedis silent([](const std::vector<std::string>&, int) {
        return std::optional<FakeRedis::Action>(FakeRedis::Action{});
    });
    const std::string down = testing::LoopbackAddress(testing::FreePort());
    const std::vector<std::string> sentinels = {silent.Address(), down,
                                                group.SentinelAddresses()[2]};
    CapturedLog log;
    auto client = sentinelClient(log, sentinels);
    auto set = client->Do({"SET", "k", "v"});
    ASSERT_TRUE(set.has_value()) << set.error().message;
    EXPECT_EQ(group.Master().Cli({"GET", "k"}), "v");

    auto unreachable = WithMessage(log.Lines(), "store sentinel unreachable");
    ASSERT_THAT(unreachable, SizeIs(2));
    EXPECT_THAT(unreachable[0], AllOf(HasSubstr("\"level\":\"ERROR\""),
                                      HasSubstr(JsonText("address", silent.Address())),
                                      HasSubstr("no answer within 1000ms")));
    EXPECT_THAT(unreachable[1],
                AllOf(HasSubstr(JsonText("address", down)), HasSubstr("Connection refused")));

    // Not logged again while they stay down.
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(client->Do({"SET", "k" + std::to_string(n), "v"}).has_value());
    }
    EXPECT_THAT(WithMessage(log.Lines(), "store sentinel unreachable"), SizeIs(2));
}

TEST(SentinelClient, AsksEverySentinelAndLogsEachFailureOnce) {
    SentinelGroup group;
    group.Sentinel(0).Stop();
    auto dialer = std::make_shared<DirectDialer>(kSentinelWait);
    CapturedLog log;
    Sentinels sentinels(dialer, {.addresses = group.SentinelAddresses(), .logger = log.Logger()});
    for (int n = 0; n < 3; ++n) {
        auto address = sentinels.MasterAddress();
        ASSERT_TRUE(address.has_value()) << address.error().message;
        EXPECT_EQ(*address, group.Master().Address());
    }
    EXPECT_THAT(WithMessage(log.Lines(), "store sentinel unreachable"), SizeIs(1));

    // Every one down: one line each, and the error names them all.
    group.Sentinel(1).Stop();
    group.Sentinel(2).Stop();
    auto none = sentinels.MasterAddress();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, ErrorCode::kUnavailable);
    for (const std::string& address : group.SentinelAddresses()) {
        EXPECT_THAT(none.error().message, HasSubstr(address + ": dial tcp " + address));
    }
    EXPECT_THAT(WithMessage(log.Lines(), "store sentinel unreachable"), SizeIs(3));
    (void)sentinels.MasterAddress();
    EXPECT_THAT(WithMessage(log.Lines(), "store sentinel unreachable"), SizeIs(3));

    // Back again: logged at info level, once.
    group.Sentinel(2).Start();
    ASSERT_TRUE(Eventually([&] { return sentinels.MasterAddress().has_value(); }, 20s));
    auto again = WithMessage(log.Lines(), "store sentinel answering again");
    ASSERT_THAT(again, SizeIs(1));
    EXPECT_THAT(again[0], AllOf(HasSubstr("\"level\":\"INFO\""),
                                HasSubstr(JsonText("address", group.SentinelAddresses()[2]))));
}

TEST(SentinelClient, FailsClearlyWhenNoSentinelKnowsTheMaster) {
    SentinelGroup group;
    CapturedLog log;
    auto client = sentinelClient(log, group.SentinelAddresses(), "nosuchmaster");
    auto refused = client->Do({"SET", "k", "v"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "sentinel: no sentinel knows a master named \"nosuchmaster\"");
    EXPECT_EQ(refused.error().code, ErrorCode::kRefused);
    EXPECT_TRUE(refused.error().notApplied);
    // Not an outage of the Sentinels: nothing logged about them.
    EXPECT_THAT(WithMessage(log.Lines(), "store sentinel unreachable"), IsEmpty());
    EXPECT_THAT(WithMessage(log.Lines(), "store master found"), IsEmpty());
}

TEST(SentinelClient, FailsClearlyWhenTheMasterRefusesItsRole) {
    SentinelGroup group;
    group.Master().Cli({"ACL", "SETUSER", "default", "-role"});
    CapturedLog log;
    auto client = sentinelClient(log, group.SentinelAddresses(), SentinelGroup::kMaster);
    auto refused = client->Do({"SET", "k", "v"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(
        refused.error().message,
        ::testing::MatchesRegex("redis: ROLE refused by 127\\.0\\.0\\.1:[0-9]+: NOPERM .*"));
    EXPECT_EQ(refused.error().code, ErrorCode::kRefused);
}

TEST(SentinelClient, AsksAgainWhenTheServerNamedIsNoMaster) {
    // A Sentinel that names the replica, as one may for a moment during a failover.
    SentinelGroup group;
    const std::string replicaPort = std::to_string(group.Replica().Port());
    FakeRedis wrong(
        [&](const std::vector<std::string>& command, int) -> std::optional<FakeRedis::Action> {
            if (command[0] != "SENTINEL") return std::nullopt;
            return FakeRedis::Action{.reply = "*2\r\n$9\r\n127.0.0.1\r\n$" +
                                              std::to_string(replicaPort.size()) + "\r\n" +
                                              replicaPort + "\r\n"};
        });
    CapturedLog log;
    auto client = sentinelClient(log, {wrong.Address()});
    auto failed = client->Do({"GET", "k"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "redis: master \"mymaster\" not reached: 127.0.0.1:" +
                                          replicaPort + " is no master (role slave)");
    EXPECT_EQ(failed.error().code, ErrorCode::kUnavailable);
    // Asked again a few times for each of the client's attempts, each time for the address and
    // for the epoch.
    EXPECT_EQ(wrong.Count("SENTINEL"), 2 * 3 * kMaxAttempts);

    // Beside a Sentinel that tells the epoch under which it names the master, the one that
    // tells none loses: the first lookup finds the master, listed second.
    CapturedLog second;
    auto both = sentinelClient(second, {wrong.Address(), group.SentinelAddresses()[0]});
    auto set = both->Do({"SET", "k", "v"});
    ASSERT_TRUE(set.has_value()) << set.error().message;
    EXPECT_EQ(group.Master().Cli({"GET", "k"}), "v");
    EXPECT_THAT(WithMessage(second.Lines(), "store master found"),
                ElementsAre(HasSubstr(JsonText("address", group.Master().Address()))));
}

}  // namespace
}  // namespace skerro::storage
