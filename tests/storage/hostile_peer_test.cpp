// A store peer that breaks the protocol: every fault ends the command with a clear error and the
// connection, never with a crash, a hang or memory taken for what the peer only announced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/client.h"
#include "tests/storage/fake_redis.h"
#include "tests/support/store_clients.h"

namespace skerro::storage {
namespace {

using testing::DirectClient;
using testing::FakeRedis;
using ::testing::HasSubstr;
using Action = FakeRedis::Action;
using Command = std::vector<std::string>;

TEST(HostilePeer, EveryProtocolFaultEndsTheCommandAndTheConnection) {
    struct Case {
        const char* name;
        Action answer;
        const char* error;
        int attempts;  // a broken connection is tried again; a garbled reply is not
    };
    std::string deep;
    for (int level = 0; level < 100'000; ++level) deep += "*1\r\n";
    const std::vector<Case> cases = {
        {"unknown type byte", {"?what\r\n"}, "protocol error", 1},
        {"absurd string length",
         {"$99999999999\r\n"},
         "string length 99999999999 over the limit",
         1},
        {"absurd aggregate length",
         {"*99999999999\r\n"},
         "aggregate length 99999999999 over the limit",
         1},
        {"nesting a hundred thousand deep", {deep}, "nesting deeper than 64", 1},
        {"bad integer", {":12x\r\n"}, "protocol error", 1},
        {"line without an end", {std::string(70'000, 'a').insert(0, "+")}, "protocol error", 1},
        {"closed in the middle of a string", {"$10\r\nabc", true}, "EOF", 4},
        {"closed in the middle of an array", {"*3\r\n:1\r\n", true}, "EOF", 4},
        {"closed before answering", {"", true}, "EOF", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRedis fake([&](const Command& command, int) -> std::optional<Action> {
            if (command[0] == "GET") return c.answer;
            return std::nullopt;
        });
        auto client = DirectClient(fake.Address());
        auto reply = client->Do({"GET", "k"});
        ASSERT_FALSE(reply.has_value());
        EXPECT_THAT(reply.error().message, HasSubstr(c.error));
        EXPECT_EQ(fake.Count("GET"), c.attempts);
        EXPECT_EQ(client->IdleConnections(), 0u);  // the connection that carried it is closed
    }
}

}  // namespace
}  // namespace skerro::storage
