// Retries, the repeat rule and the pool's wait, against a scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/client.h"
#include "tests/storage/fake_redis.h"
#include "tests/support/store_clients.h"
#include "tests/support/eventually.h"

namespace skerro::storage {
namespace {

using testing::DirectClient;
using testing::FakeRedis;
using Action = FakeRedis::Action;
using Command = std::vector<std::string>;

// The tests below rely on the client taking this answer as temporary: it sends the command again
// after it, even one marked Repeat::kOnce.
constexpr const char* kLoading = "-LOADING Redis is loading the dataset in memory\r\n";

TEST(ClientRetry, RetriesLoadingUntilTheServerAnswers) {
    std::atomic<int> gets = 0;
    FakeRedis fake([&](const Command& command, int) -> std::optional<Action> {
        // Returning nullopt leaves HELLO to the fake's built-in handshake reply.
        if (command[0] != "GET") return std::nullopt;
        // GETs 1 and 2 are refused and GET 3 gets "ok", which stays within the client's four
        // attempts.
        return ++gets <= 2 ? Action{kLoading} : Action{"$2\r\nok\r\n"};
    });
    auto reply = ReplyText(DirectClient(fake.Address())->Do({"GET", "k"}));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(*reply, "ok");
    EXPECT_EQ(fake.Count("GET"), 3);
    EXPECT_EQ(fake.Connections(), 1);  // an error answer leaves the connection usable
}

TEST(ClientRetry, GivesUpAfterFourBusyAnswers) {
    FakeRedis fake([](const Command& command, int) -> std::optional<Action> {
        if (command[0] == "SET")
            return Action{"-READONLY You can't write against a read only replica.\r\n"};
        return std::nullopt;
    });
    auto reply = DirectClient(fake.Address())->Do({"SET", "k", "v"});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "READONLY You can't write against a read only replica.");
    EXPECT_TRUE(reply.error().notApplied);
    // One first attempt and three repeats; after the fourth refusal the caller gets the server's
    // own text, without the "-" and line end that frame it.
    EXPECT_EQ(fake.Count("SET"), 4);
}

TEST(ClientRetry, DoesNotRetryOtherErrorAnswers) {
    FakeRedis fake([](const Command& command, int) -> std::optional<Action> {
        if (command[0] == "GET") return Action{"-ERR other\r\n"};
        return std::nullopt;
    });
    auto reply = DirectClient(fake.Address())->Do({"GET", "k"});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "ERR other");
    EXPECT_EQ(reply.error().code, ErrorCode::kRefused);
    // An error answer means that the server refused the command, so it counts as not applied
    // although it was sent.
    EXPECT_TRUE(reply.error().notApplied);
    EXPECT_EQ(fake.Count("GET"), 1);
}

// A server that reads every command but the handshake and then drops the connection.
FakeRedis::Script closeAfterReading() {
    // The empty reply with close set makes FakeRedis record the command, write nothing and shut
    // the connection down. HELLO has to pass, or the client would never get as far as sending its
    // command.
    return [](const Command& command, int) -> std::optional<Action> {
        if (command[0] == "HELLO") return std::nullopt;
        return Action{"", true};
    };
}

TEST(ClientRetry, SendsAReadAgainAfterTheConnectionBroke) {
    FakeRedis fake(closeAfterReading());
    auto reply = DirectClient(fake.Address())->Do({"HGET", "proxy_daily_quota_left", "k"});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "EOF");
    EXPECT_EQ(reply.error().code, ErrorCode::kUnavailable);
    // The server had read the command before the connection ended, so the client can't tell
    // whether it ran. A read is repeated all the same, since running it twice changes nothing.
    EXPECT_FALSE(reply.error().notApplied);
    EXPECT_EQ(fake.Count("HGET"), 4);
    // Each attempt needs a connection of its own here, because the one before was closed.
    EXPECT_EQ(fake.Connections(), 4);
}

TEST(ClientRetry, NeverSendsACommandNotSafeToRepeatTwice) {
    FakeRedis fake(closeAfterReading());
    auto reply = DirectClient(fake.Address())
                     ->Do({"HINCRBYFLOAT", "proxy_daily_quota_left", "k", "-1"}, Repeat::kOnce);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "EOF");
    EXPECT_FALSE(reply.error().notApplied);  // the server may have carried it out
    EXPECT_EQ(fake.Count("HINCRBYFLOAT"), 1);
}

TEST(ClientRetry, RetriesACommandNotSafeToRepeatWhenItCertainlyWasNotCarriedOut) {
    // Refused twice at the handshake, then once by a busy server: each time before acting.
    std::atomic<int> hellos = 0;
    std::atomic<int> charges = 0;
    FakeRedis fake([&](const Command& command, int) -> std::optional<Action> {
        // The counter moves only for HELLO, as && stops at the first false. Attempts 1 and 2 fail
        // in the handshake, attempt 3 gets past HELLO but its charge is refused, and attempt 4
        // succeeds on the same connection: three HELLOs and two charges.
        if (command[0] == "HELLO" && ++hellos <= 2) return Action{kLoading};
        if (command[0] == "HINCRBYFLOAT") {
            return ++charges == 1 ? Action{kLoading} : Action{"$3\r\n8.5\r\n"};
        }
        return std::nullopt;
    });
    auto reply =
        ReplyText(DirectClient(fake.Address())
                      ->Do({"HINCRBYFLOAT", "proxy_daily_quota_left", "k", "-1.5"}, Repeat::kOnce));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(*reply, "8.5");
    EXPECT_EQ(fake.Count("HELLO"), 3);
    EXPECT_EQ(fake.Count("HINCRBYFLOAT"), 2);
}

TEST(ClientRetry, ReportsAGarbledReplyWithoutRetrying) {
    FakeRedis fake([](const Command& command, int) -> std::optional<Action> {
        // The header announces more bytes than the reader accepts and no body follows, so the
        // error has to come from the header alone.
        if (command[0] == "GET") return Action{"$99999999999\r\n"};
        return std::nullopt;
    });
    auto client = DirectClient(fake.Address());
    auto reply = client->Do({"GET", "k"});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message,
              "redis: protocol error: string length 99999999999 over the limit of 536870912");
    // Something was answered, but nothing in it tells whether the command ran.
    EXPECT_FALSE(reply.error().notApplied);
    EXPECT_EQ(fake.Count("GET"), 1);
    // After a reply that can't be parsed, the client no longer knows where the next one starts.
    EXPECT_EQ(client->IdleConnections(), 0u);  // that connection is closed
}

TEST(ClientRetry, TimesOutWaitingForAFreePlaceInThePool) {
    FakeRedis fake([](const Command& command, int) -> std::optional<Action> {
        // With an empty reply and no close, the fake goes back to reading, so the connection stays
        // open and busy.
        if (command[0] == "BLPOP") return Action{""};  // never answered
        return std::nullopt;
    });
    // The pool has a single place, which BLPOP takes and GET then has to wait for.
    auto client = DirectClient(fake.Address(), "", 1);
    std::thread holder([&] { (void)client->Do({"BLPOP", "list", "0"}); });
    // Without this wait GET could reach the pool first and take the place itself.
    ASSERT_TRUE(testing::Eventually([&] { return fake.Count("BLPOP") == 1; },
                                    std::chrono::seconds(5), std::chrono::milliseconds(2)));

    const auto start = std::chrono::steady_clock::now();
    auto reply = client->Do({"GET", "k"});
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "redis: connection pool timeout");
    EXPECT_EQ(reply.error().code, ErrorCode::kTimeout);
    EXPECT_TRUE(reply.error().notApplied);
    EXPECT_GE(waited, std::chrono::seconds(1));
    // The wait ended before GET got a connection, which is why the error can say for certain that
    // it was not applied.
    EXPECT_EQ(fake.Count("GET"), 0);

    fake.Stop();  // releases the holder, whose retries then find nothing listening
    // The thread uses the client by reference, so it must end before the client goes out of scope.
    holder.join();
}

}  // namespace
}  // namespace skerro::storage
