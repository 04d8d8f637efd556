// UpdateBandwidth against a scripted server: what exactly is sent, the read-back of odd values,
// and connections that break half-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "repository/vless_repository.h"
#include "tests/repository/test_user.h"
#include "tests/storage/fake_redis.h"
#include "tests/support/store_clients.h"
#include "tests/support/free_port.h"

namespace skerro::repository {
namespace {

using testing::FakeRedis;
using Action = FakeRedis::Action;
using Command = std::vector<std::string>;


// A server that accepts both decrements, answering each with 7.5, and answers the read-back
// with `daily`.
FakeRedis::Script readBack(std::string daily) {
    // The script is kept by the server after this function returns, so the lambda holds its own
    // copy of the reply.
    return FakeRedis::WithTransactions(
        [daily](const Command& command, int) -> std::optional<Action> {
            // A bulk string of three bytes, 7.5. Keeping it apart from the read-back's number lets
            // a test tell which of the two answers a result came from.
            if (command[0] == "HINCRBYFLOAT") return Action{"$3\r\n7.5\r\n"};
            // Sent as raw protocol text, type mark and length included, so a caller can also pass
            // a null or an error.
            if (command[0] == "HGET") return Action{daily};
            return std::nullopt;
        });
}

// Each call makes a new client, so the commands the server records begin with that connection's
// HELLO.
Charge charge(const FakeRedis& fake, double usage = 1.5) {
    VLessRepository vless(testing::DirectClient(fake.Address()));
    return vless.UpdateBandwidth(kUUID, kKey, usage);
}

TEST(ChargeFault, SendsTheNegatedUsageAsPlainDecimalText) {
    // The rows pin the sign and the notation: 0 goes out without a minus, 1e21 without an
    // exponent, and a negative usage of -2 raises both counters by 2.
    for (const auto& [usage, text] :
         std::vector<std::pair<double, std::string>>{{12.5, "-12.5"},
                                                     {0, "0"},
                                                     {1e21, "-1000000000000000000000"},
                                                     {0.1, "-0.1"},
                                                     {-2, "2"}}) {
        FakeRedis fake(readBack("$2\r\n10\r\n"));
        Charge result = charge(fake, usage);
        EXPECT_FALSE(result.error.has_value());
        EXPECT_EQ(result.dailyLeft, 10);  // the read-back, not the decrement's own answer
        const std::vector<Command> commands = fake.Commands();
        // HELLO, the two decrements in one transaction, the read-back.
        ASSERT_EQ(commands.size(), 6u);
        EXPECT_EQ(commands[1], (Command{"MULTI"}));
        EXPECT_EQ(commands[2], (Command{"HINCRBYFLOAT", "proxy_daily_quota_left", kKey, text}));
        EXPECT_EQ(commands[3], (Command{"HINCRBYFLOAT", "proxy_quota_left", kKey, text}));
        EXPECT_EQ(commands[4], (Command{"EXEC"}));
        EXPECT_EQ(commands[5], (Command{"HGET", "proxy_daily_quota_left", kKey}));
    }
}

TEST(ChargeFault, ReturnsTheRecordWithTheErrorOfAFailedReadBack) {
    struct Case {
        std::string reply;
        double quota;
        std::string error;
        ErrorCode code;
    };
    // The first two rows are the null of RESP3 and the null bulk string of RESP2, and both must
    // read as not found. A leading space makes a number invalid. 1e999 is beyond the largest
    // double, about 1.8e308, so the record holds an infinity of the same sign beside the error.
    const std::vector<Case> cases = {
        {"_\r\n", 0, "redis: nil", ErrorCode::kNotFound},
        {"$-1\r\n", 0, "redis: nil", ErrorCode::kNotFound},
        {"$3\r\nabc\r\n", 0, "cannot parse quota \"abc\" as a number", ErrorCode::kOther},
        {"$3\r\n 12\r\n", 0, "cannot parse quota \" 12\" as a number", ErrorCode::kOther},
        {"$5\r\n1e999\r\n", HUGE_VAL, "quota \"1e999\" is out of range", ErrorCode::kOther},
        {"$6\r\n-1e999\r\n", -HUGE_VAL, "quota \"-1e999\" is out of range", ErrorCode::kOther},
        {"-ERR boom\r\n", 0, "ERR boom", ErrorCode::kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeRedis fake(readBack(c.reply));
        Charge result = charge(fake);
        // Both decrements went through before the read-back failed, so the user's record must come
        // back together with the error.
        ASSERT_TRUE(result.user.has_value());
        EXPECT_EQ(result.user->UUID, kUUID);
        EXPECT_EQ(result.user->DailyQuota, c.quota);
        // The quota test falls back on the daily decrement's answer.
        EXPECT_EQ(result.dailyLeft, 7.5);
        ASSERT_TRUE(result.error.has_value());
        EXPECT_EQ(result.error->message, c.error);
        EXPECT_EQ(result.error->code, c.code);
    }
}

TEST(ChargeFault, ATransactionWhoseExecBrokeCountsForBothOrNeitherAndIsNeverRepeated) {
    // The connection breaks as EXEC arrives, whichever decrement the store was working on.
    for (int breaking : {1, 2}) {
        SCOPED_TRACE(breaking);
        // Starts again at 0 for each case, and is declared before the server because the script
        // counts through a reference to it.
        int decrements = 0;
        FakeRedis fake(
            FakeRedis::WithTransactions([&](const Command& command, int) -> std::optional<Action> {
                if (command[0] != "HINCRBYFLOAT") return std::nullopt;
                // With breaking at 2, the first decrement is answered with 0 and the second ends
                // the connection in place of an answer, which the client reports as EOF.
                if (++decrements == breaking) return Action{"", true};
                return Action{"$1\r\n0\r\n"};
            }));
        Charge result = charge(fake);
        EXPECT_FALSE(result.user.has_value());
        ASSERT_TRUE(result.error.has_value());
        EXPECT_EQ(result.error->message, "EOF");
        // The store may have run the transaction before the connection broke, so the charge must
        // not be reported as certainly not made.
        EXPECT_FALSE(result.error->notApplied);
        // Neither counter's value is known, not even the daily one.
        EXPECT_EQ(result.dailyLeft, std::nullopt);
        // A second EXEC could charge the user twice.
        EXPECT_EQ(fake.Count("EXEC"), 1);
        EXPECT_EQ(fake.Count("HGET"), 0);
    }
}

TEST(ChargeFault, ARefusedSecondDecrementNeverClaimsNothingWasCharged) {
    int decrements = 0;
    FakeRedis fake(
        FakeRedis::WithTransactions([&](const Command& command, int) -> std::optional<Action> {
            if (command[0] != "HINCRBYFLOAT") return std::nullopt;
            // Redis does not roll back a transaction when one of its commands fails, so the first
            // decrement stands although the second is refused.
            return ++decrements == 1 ? Action{"$1\r\n0\r\n"} : Action{"-ERR refused\r\n"};
        }));
    Charge result = charge(fake);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->message, "ERR refused");
    EXPECT_EQ(result.error->code, ErrorCode::kRefused);
    EXPECT_FALSE(result.error->notApplied);
}

TEST(ChargeFault, AFirstDecrementThatNeverLeftIsCertainlyNotApplied) {
    const int port = testing::FreePort();
    // Nothing listens on the free port, so the connection fails before any command is sent. That
    // is why notApplied is true here, unlike after a broken EXEC.
    VLessRepository vless(testing::DirectClient(testing::LoopbackAddress(port)));
    Charge result = vless.UpdateBandwidth(kUUID, kKey, 1);
    EXPECT_FALSE(result.user.has_value());
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->code, ErrorCode::kUnavailable);
    EXPECT_TRUE(result.error->notApplied);
}

}  // namespace
}  // namespace skerro::repository
