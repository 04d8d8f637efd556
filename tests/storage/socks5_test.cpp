// The store reached through a real SOCKS5 proxy, and the exchange with a scripted one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/redis.h"
#include "storage/socks5_dialer.h"
#include "tests/storage/captured_log.h"
#include "tests/storage/fake_socks5.h"
#include "tests/support/microsocks.h"
#include "tests/support/redis_server.h"

namespace skerro::storage {
namespace {

using ::testing::ElementsAre;
using testing::FakeSocks5;
using ::testing::HasSubstr;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
}

// Spelled out here instead of taken from the codec, so the wire bytes are checked independently.
const std::string kGreeting = bytes({5, 2, 0, 2});

// Calls value() on the result, so it serves only settings with which NewRedis succeeds. A
// malformed proxy address is among them: it shows up later, on each command.
std::shared_ptr<Client> proxiedClient(const std::string& endpoint, const std::string& proxy,
                                      const testing::CapturedLog& log) {
    Config config;
    config.Endpoint = endpoint;
    config.Proxy = proxy;
    return NewRedis(config, log.Logger()).value();
}

TEST(Socks5, CarriesCommandsAndSubscriptionsThroughARealProxy) {
    testing::CapturedLog log;
    // With an append-only file, as the guide asks: the client has nothing to say of its settings.
    testing::RedisServer server({.appendOnly = true});
    testing::Microsocks proxy;
    // By address, and by a name that only the proxy resolves.
    for (const std::string& endpoint :
         {server.Address(), "localhost:" + std::to_string(server.Port())}) {
        SCOPED_TRACE(endpoint);
        auto client = proxiedClient(endpoint, proxy.Address(), log);
        // Sets the field back to 10 on each pass, so the second endpoint does not start from the
        // 7.5 left by the first.
        auto set = client->Do({"HSET", "proxy_daily_quota_left", "k", "10"});
        ASSERT_TRUE(set.has_value()) << set.error().message;
        // An increment is not idempotent: applied twice it would leave 5, so 7.5 also shows that
        // it ran once.
        EXPECT_EQ(ReplyText(client->Do({"HINCRBYFLOAT", "proxy_daily_quota_left", "k", "-2.5"},
                                       Repeat::kOnce))
                      .value(),
                  "7.5");
        auto subscription = client->Subscribe("proxy_events");
        // PUBLISH answers with the number of subscribers reached. A 1 means the subscription was
        // already in force when Subscribe returned, and on the second pass that the first one is
        // gone.
        EXPECT_EQ(server.Cli({"PUBLISH", "proxy_events", "through"}), "1");
        EXPECT_EQ(subscription->Receive().value().payload, "through");
    }
    EXPECT_TRUE(log.Lines().empty());
}

TEST(Socks5, RefusesAUnixSocketWithoutContactingTheProxy) {
    testing::CapturedLog log;
    // An empty script leaves the fake at its defaults, with which a dial over TCP succeeds; the
    // failure below therefore comes from the client.
    FakeSocks5 fake({});
    // An endpoint that is a path is dialled as network unix, which the dialer turns down before it
    // opens a connection.
    auto failed = proxiedClient("/run/redis/redis.sock", fake.Address(), log)->Do({"PING"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "dial unix /run/redis/redis.sock through proxy " +
                                          fake.Address() +
                                          ": socks5: network not supported by the proxy");
    EXPECT_EQ(fake.Connections(), 0);
}

TEST(Socks5, LogsAProxySettingThatIsNoAddressAndFailsEveryDial) {
    testing::CapturedLog log;
    auto client = proxiedClient("127.0.0.1:6379", "no-port-here", log);
    // Checked before any command is sent: the line is written while the client is built, and
    // exactly once. The later command returns the same error text to its caller.
    EXPECT_THAT(log.Lines(),
                ElementsAre(AllOf(HasSubstr("\"level\":\"ERROR\""),
                                  HasSubstr("\"msg\":\"failed to connect proxy\""),
                                  HasSubstr("\"error\":\"socks5 proxy address no-port-here: "
                                            "missing port\""))));
    auto failed = client->Do({"PING"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "socks5 proxy address no-port-here: missing port");
}

// Dials `target` through a fake proxy with `script`; the recorded exchange and the result.
std::pair<FakeSocks5::Exchange, Result<Socket>> dialThrough(FakeSocks5::Script script,
                                                            std::string_view target) {
    // The fake lives only as long as this call, so the recorded exchange is copied out before
    // returning.
    FakeSocks5 fake(std::move(script));
    auto dialer = Socks5Dialer::New(fake.Address());
    EXPECT_TRUE(dialer.has_value());
    Result<Socket> socket = (*dialer)->Dial("tcp", target);
    // Closed before the fake is stopped, and the exchanges are read only after that. Callers thus
    // receive a closed socket, good for checking success or the error but not for traffic.
    if (socket) socket->Close();
    fake.Stop();
    std::vector<FakeSocks5::Exchange> exchanges = fake.Exchanges();
    // ASSERT macros need a function returning void, so this one uses EXPECT and falls back to an
    // empty Exchange when nothing was recorded.
    EXPECT_EQ(exchanges.size(), 1u);
    return {exchanges.empty() ? FakeSocks5::Exchange{} : exchanges[0], std::move(socket)};
}

TEST(Socks5, SendsTheExactConnectRequestForEachAddressType) {
    // IPv6 targets carry brackets to set the address apart from the port; the request holds only
    // the 16 raw bytes. An empty host is sent as a name of length 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1:6379", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x18, 0xeb})},
        {"[::1]:6380",
         bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x18, 0xec})},
        {"redis.internal:6379", bytes({5, 1, 0, 3, 14}) + "redis.internal" + bytes({0x18, 0xeb})},
        {":6379", bytes({5, 1, 0, 3, 0, 0x18, 0xeb})},
    };
    for (const auto& [target, request] : cases) {
        SCOPED_TRACE(target);
        auto [exchange, socket] = dialThrough({}, target);
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // good socket.
        EXPECT_TRUE(socket.has_value()) << socket.error().message;
        EXPECT_EQ(exchange.greeting, kGreeting);
        EXPECT_EQ(exchange.request, request);
        // Bytes after the request would belong to the store's own protocol; a dial must send none.
        EXPECT_EQ(exchange.rest, "");
    }
}

TEST(Socks5, FailsOnEveryRefusalAndSendsNothingMore) {
    struct Case {
        FakeSocks5::Script script;
        std::string reason;
        // False where the proxy's method choice already ends the exchange, true where the refusal
        // comes in the connect reply.
        bool requestSent;
    };
    // Each script overrides only the step that goes wrong. In the last, the reply announces an
    // IPv4 address and so 10 bytes, but the proxy hangs up after 5, and the dial ends with EOF.
    const std::vector<Case> cases = {
        {{.choice = bytes({5, 2})}, "requires user name and password authentication", false},
        {{.choice = bytes({5, 0xff})}, "accepts none of the offered authentication methods", false},
        {{.choice = bytes({4, 0})}, "proxy answered with version 4", false},
        {{.reply = bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
         "connect failed: connection refused",
         true},
        {{.reply = bytes({5, 0, 0, 9, 0})}, "unknown address type 0x09", true},
        {{.reply = bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}, "proxy answered with version 4", true},
        {{.reply = bytes({5, 0, 0, 1, 0}), .hangUpAfterReply = true}, "EOF", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        auto [exchange, socket] = dialThrough(c.script, "127.0.0.1:6379");
        ASSERT_FALSE(socket.has_value());
        EXPECT_THAT(socket.error().message, HasSubstr(c.reason));
        EXPECT_EQ(socket.error().code, ErrorCode::kUnavailable);
        EXPECT_EQ(exchange.greeting, kGreeting);
        EXPECT_EQ(exchange.request.empty(), !c.requestSent);
        EXPECT_EQ(exchange.rest, "");
    }
}

TEST(Socks5, ChecksTheTargetBeforeContactingTheProxy) {
    FakeSocks5 fake({});
    auto dialer = Socks5Dialer::New(fake.Address()).value();
    // In turn: no port, port 0, a port above 65535, and a name one byte over the limit of 255.
    for (const std::string& target :
         {std::string("redis"), std::string("redis:0"), std::string("redis:70000"),
          std::string(256, 'a') + ":6379"}) {
        auto socket = dialer->Dial("tcp", target);
        ASSERT_FALSE(socket.has_value()) << target;
    }
    // One dialer served all four targets, so a zero here covers each of them.
    EXPECT_EQ(fake.Connections(), 0);
}

TEST(Socks5, ReadsExactlyTheReplyAndLeavesTheStoreBytes) {
    // A bound address given as a name, with the store's first bytes right behind the reply.
    FakeSocks5 fake({.reply = bytes({5, 0, 0, 3, 4}) + "host" + bytes({0x18, 0xeb}) + "+HI\r\n"});
    // The reply is 5 + 4 + 2 = 11 bytes, and the store's 5 bytes may arrive in the same read. A
    // dialer that read past the eleventh byte would swallow the start of the store's answer.
    auto socket = Socks5Dialer::New(fake.Address()).value()->Dial("tcp", "127.0.0.1:6379");
    ASSERT_TRUE(socket.has_value()) << socket.error().message;
    // The string's size sets how many bytes ReadExact waits for, so it must match the length of
    // the greeting sent.
    std::string store(5, '\0');
    ASSERT_TRUE(socket->ReadExact(store).has_value());
    EXPECT_EQ(store, "+HI\r\n");
}

}  // namespace
}  // namespace skerro::storage
