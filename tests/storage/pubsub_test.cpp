// Subscriptions against a real redis-server and, for broken connections, a scripted one.
#include "storage/pubsub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/client.h"
#include "tests/storage/captured_log.h"
#include "tests/storage/fake_redis.h"
#include "tests/support/store_clients.h"
#include "tests/support/redis_server.h"

namespace skerro::storage {
namespace {

using testing::DirectClient;
using ::testing::ElementsAre;
using testing::FakeRedis;
using ::testing::HasSubstr;
using testing::RedisServer;
using ::testing::StartsWith;
using Action = FakeRedis::Action;
using Command = std::vector<std::string>;

constexpr const char* kConfirmation = ">3\r\n$9\r\nsubscribe\r\n$12\r\nproxy_events\r\n:1\r\n";

std::string message(std::string_view payload) {
    return ">3\r\n$7\r\nmessage\r\n$12\r\nproxy_events\r\n$" + std::to_string(payload.size()) +
           "\r\n" + std::string(payload) + "\r\n";
}

TEST(PubSub, ReceivesWhatIsPublishedAfterSubscribing) {
    // RESP3 pushes, then RESP2 arrays from a server without HELLO.
    for (bool resp3 : {true, false}) {
        SCOPED_TRACE(resp3);
        RedisServer server({.config = resp3
                                          ? std::vector<std::string>{}
                                          : std::vector<std::string>{"rename-command HELLO \"\""}});
        auto subscription = DirectClient(server.Address())->Subscribe("proxy_events");
        // The subscription is confirmed before Subscribe returns: the message is not missed.
        EXPECT_EQ(server.Cli({"PUBLISH", "proxy_events", "vless_up_0123"}), "1");
        EXPECT_EQ(server.Cli({"PUBLISH", "other", "ignored"}), "0");
        EXPECT_EQ(server.Cli({"PUBLISH", "proxy_events", "vless_down_0123"}), "1");
        auto first = subscription->Receive();
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_EQ(first->channel, "proxy_events");
        EXPECT_EQ(first->payload, "vless_up_0123");
        EXPECT_EQ(subscription->Receive().value().payload, "vless_down_0123");
    }
}

TEST(PubSub, ReportsAServerThatWentAwayThenTheError) {
    testing::CapturedLog log;
    RedisServer server;
    auto client = DirectClient(server.Address(), "", 10, log.Logger());
    auto subscription = client->Subscribe("proxy_events");
    ASSERT_EQ(server.Cli({"PUBLISH", "proxy_events", "p"}), "1");
    ASSERT_TRUE(subscription->Receive().has_value());
    server.Stop();

    auto broken = subscription->Receive();
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message, "EOF");
    EXPECT_THAT(
        log.Lines(),
        ElementsAre(HasSubstr("\"msg\":\"redis: discarding bad PubSub connection: %s[EOF]\"")));
    // The next receive tries a new connection, and reports that it cannot be made.
    auto again = subscription->Receive();
    ASSERT_FALSE(again.has_value());
    EXPECT_THAT(again.error().message, StartsWith("dial tcp " + server.Address()));
}

TEST(PubSub, SubscribesAgainOnAFreshConnectionAfterABreak) {
    testing::CapturedLog log;
    FakeRedis fake([](const Command& command, int connection) -> std::optional<Action> {
        if (command[0] != "SUBSCRIBE") return std::nullopt;
        if (connection == 0) return Action{kConfirmation, true};
        // Confirmations of other changes and pongs are passed over.
        return Action{std::string(kConfirmation) +
                      ">3\r\n$11\r\nunsubscribe\r\n$5\r\nother\r\n:1\r\n" +
                      "*2\r\n$4\r\npong\r\n$0\r\n\r\n+PONG\r\n" + message("vless_up_abc")};
    });
    auto subscription =
        DirectClient(fake.Address(), "", 10, log.Logger())->Subscribe("proxy_events");
    auto broken = subscription->Receive();
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().message, "EOF");
    auto received = subscription->Receive();
    ASSERT_TRUE(received.has_value()) << received.error().message;
    EXPECT_EQ(received->payload, "vless_up_abc");
    EXPECT_EQ(fake.Count("SUBSCRIBE"), 2);
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(PubSub, SubscribesAtTheFirstReceiveWhenTheFirstTryFailed) {
    FakeRedis fake([](const Command& command, int connection) -> std::optional<Action> {
        if (connection == 0) return Action{"", true};  // drops the first connection at once
        if (command[0] == "SUBSCRIBE") return Action{kConfirmation + message("later")};
        return std::nullopt;
    });
    auto subscription = DirectClient(fake.Address())->Subscribe("proxy_events");
    EXPECT_EQ(fake.Count("SUBSCRIBE"), 0);
    auto received = subscription->Receive();
    ASSERT_TRUE(received.has_value()) << received.error().message;
    EXPECT_EQ(received->payload, "later");
    EXPECT_EQ(fake.Commands().back(), (Command{"SUBSCRIBE", "proxy_events"}));
}

TEST(PubSub, AnyOtherReplyIsAnErrorThatEndsTheConnection) {
    // What each connection's SUBSCRIBE is answered with after its confirmation.
    static const std::string kAfterConfirmation[] = {"+SURPRISE\r\n", "-ERR odd\r\n",
                                                     message("after")};
    FakeRedis fake([](const Command& command, int connection) -> std::optional<Action> {
        if (command[0] != "SUBSCRIBE") return std::nullopt;
        return Action{std::string(kConfirmation) + kAfterConfirmation[connection]};
    });
    auto subscription = DirectClient(fake.Address())->Subscribe("proxy_events");
    auto surprise = subscription->Receive();
    ASSERT_FALSE(surprise.has_value());
    EXPECT_EQ(surprise.error().message, "redis: unexpected pubsub reply \"SURPRISE\"");
    EXPECT_FALSE(subscription->Subscribed());
    auto refused = subscription->Receive();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "ERR odd");
    EXPECT_EQ(subscription->Receive().value().payload, "after");
    EXPECT_EQ(fake.Count("SUBSCRIBE"), 3);
}

}  // namespace
}  // namespace skerro::storage
