// Batches of charges under an identity, against a real redis-server: each batch is applied at
// most once however often it is sent, a counter that refuses leaves its user charged in neither
// counter, and a store that runs no scripts is still charged, without identities.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "repository/charge_script.h"
#include "repository/repository.h"
#include "tests/storage/test_clients.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"

namespace skerro::repository {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::RedisServer;

// Three users, each charged 1.5 MiB.
const std::vector<UsageCharge> kCharges = {
    {.id = "u-1", .key = "k1", .usage = 1.5},
    {.id = "u-2", .key = "k2", .usage = 1.5},
    {.id = "u-3", .key = "k3", .usage = 1.5},
};

class ChargeBatchTest : public ::testing::TestWithParam<bool> {
protected:
    ChargeBatchTest() : server_(options()) {
        for (const char* key : {"k1", "k2", "k3"}) {
            cli({"HSET", "proxy_daily_quota_left", key, "10"});
            cli({"HSET", "proxy_quota_left", key, "100"});
        }
    }

    RedisServer::Options options() const {
        RedisServer::Options options;
        if (!GetParam()) options.config = {"rename-command HELLO \"\""};
        return options;
    }

    std::string cli(const std::vector<std::string>& args) { return server_.Cli(args); }
    std::string daily(const std::string& key) { return cli({"HGET", "proxy_daily_quota_left", key}); }
    std::string total(const std::string& key) { return cli({"HGET", "proxy_quota_left", key}); }

    BatchCharge charge(Repository& repository, const std::string& batch, Sending sending) {
        return repository.VLess->ChargeBatch(batch, kCharges, sending);
    }

    RedisServer server_;
};

INSTANTIATE_TEST_SUITE_P(Protocols, ChargeBatchTest, ::testing::Values(true, false),
                         [](const auto& protocol) { return protocol.param ? "Resp3" : "Resp2"; });

TEST_P(ChargeBatchTest, ABatchSentTwiceIsChargedOnceAndAnswersTheDailyQuotaAsItIsNow) {
    Repository repository = NewRepository(testing::DirectClient(server_.Address()));
    const std::string batch = NewBatchId();
    BatchCharge first = charge(repository, batch, Sending::kFirst);
    ASSERT_FALSE(first.unknown);
    ASSERT_THAT(first.charges, SizeIs(3));
    for (const Charge& outcome : first.charges) {
        EXPECT_FALSE(outcome.error) << outcome.error->message;
        EXPECT_EQ(outcome.dailyLeft, 8.5);
        ASSERT_TRUE(outcome.user);
        EXPECT_EQ(outcome.user->DailyQuota, 8.5);
    }
    EXPECT_EQ(first.charges[1].user->UUID, "u-2");

    // The producer tops one quota up; the batch arrives again.
    cli({"HSET", "proxy_daily_quota_left", "k2", "50"});
    BatchCharge again = charge(repository, batch, Sending::kAgain);
    ASSERT_THAT(again.charges, SizeIs(3));
    EXPECT_EQ(again.charges[0].dailyLeft, 8.5);
    EXPECT_EQ(again.charges[1].dailyLeft, 50);
    for (const char* key : {"k1", "k3"}) {
        EXPECT_EQ(daily(key), "8.5");
        EXPECT_EQ(total(key), "98.5");
    }
    // The mark lives a day under the daemon's own prefix; another batch is charged anew.
    const ChargeMark mark = MarkOf(batch);
    EXPECT_TRUE(mark.key.starts_with(kChargeMarkerPrefix));
    EXPECT_EQ(cli({"HEXISTS", mark.key, mark.field}), "1");
    const long ttl = std::stol(cli({"TTL", mark.key}));
    EXPECT_GT(ttl, 86'000);
    EXPECT_LE(ttl, 86'400);
    ASSERT_FALSE(charge(repository, NewBatchId(), Sending::kFirst).unknown);
    EXPECT_EQ(daily("k1"), "7");
    EXPECT_EQ(total("k1"), "97");
}

TEST_P(ChargeBatchTest, ACounterThatRefusesLeavesItsUserChargedInNeitherCounter) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> spoil;  // what the producer did to k2's counters
        std::string dailyAfter;  // k2's daily counter after both sendings
        std::string totalAfter;
    };
    const std::vector<Case> cases = {
        {"daily not a number", {{"HSET", "proxy_daily_quota_left", "k2", "xyz"}}, "xyz", "100"},
        {"total not a number", {{"HSET", "proxy_quota_left", "k2", "abc"}}, "10", "abc"},
        // The daily counter is put back as it was written, not as a number.
        {"daily put back to the byte",
         {{"HSET", "proxy_daily_quota_left", "k2", "12.50"},
          {"HSET", "proxy_quota_left", "k2", "abc"}},
         "12.50",
         "abc"},
        {"daily missing before",
         {{"HDEL", "proxy_daily_quota_left", "k2"}, {"HSET", "proxy_quota_left", "k2", "abc"}},
         "",
         "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cli({"FLUSHALL"});
        for (const char* key : {"k1", "k2", "k3"}) {
            cli({"HSET", "proxy_daily_quota_left", key, "10"});
            cli({"HSET", "proxy_quota_left", key, "100"});
        }
        for (const auto& command : c.spoil) cli(command);
        Repository repository = NewRepository(testing::DirectClient(server_.Address()));
        const std::string batch = NewBatchId();
        for (Sending sending : {Sending::kFirst, Sending::kAgain}) {
            BatchCharge outcome = charge(repository, batch, sending);
            ASSERT_THAT(outcome.charges, SizeIs(3));
            EXPECT_FALSE(outcome.charges[0].error);
            EXPECT_FALSE(outcome.charges[2].error);
            ASSERT_TRUE(outcome.charges[1].error);
            EXPECT_TRUE(outcome.charges[1].error->notApplied);
            EXPECT_FALSE(outcome.charges[1].user);
        }
        EXPECT_EQ(daily("k2"), c.dailyAfter);
        EXPECT_EQ(total("k2"), c.totalAfter);
        for (const char* key : {"k1", "k3"}) {
            EXPECT_EQ(daily(key), "8.5");
            EXPECT_EQ(total(key), "98.5");
        }
    }
}

TEST_P(ChargeBatchTest, ACounterKeyOfTheWrongTypeRefusesEveryCharge) {
    cli({"DEL", "proxy_quota_left"});
    cli({"SADD", "proxy_quota_left", "k1"});
    Repository repository = NewRepository(testing::DirectClient(server_.Address()));
    BatchCharge outcome = charge(repository, NewBatchId(), Sending::kFirst);
    ASSERT_THAT(outcome.charges, SizeIs(3));
    for (const Charge& refused : outcome.charges) {
        ASSERT_TRUE(refused.error);
        EXPECT_THAT(refused.error->message, HasSubstr("WRONGTYPE"));
        EXPECT_TRUE(refused.error->notApplied);
    }
    EXPECT_EQ(daily("k1"), "10");
}

TEST_P(ChargeBatchTest, AnAnswerLostOnTheWayIsAskedForAgainWithoutChargingTwice) {
    testing::Relay relay(server_.Port(), {});
    Repository repository = NewRepository(testing::DirectClient(relay.Address()));
    relay.HoldAt("EVAL");
    std::thread losing([&] {
        if (relay.WaitHeld(10s)) relay.ReleaseHeld(testing::Relay::Release::kLoseTheAnswer);
    });
    BatchCharge outcome = charge(repository, NewBatchId(), Sending::kFirst);
    losing.join();
    EXPECT_FALSE(outcome.unknown);
    ASSERT_THAT(outcome.charges, SizeIs(3));
    EXPECT_EQ(outcome.charges[0].dailyLeft, 8.5);
    EXPECT_EQ(daily("k1"), "8.5");
    EXPECT_EQ(total("k1"), "98.5");
}

TEST_P(ChargeBatchTest, AStoreOutOfReachFailsAFirstSendingButLeavesASendingAgainUnknown) {
    testing::Relay relay(server_.Port(), {});
    Repository repository = NewRepository(testing::DirectClient(relay.Address()));
    relay.Refuse(true);
    struct Case {
        Sending sending;
        bool unknown;  // else every charge failed, certainly not applied: carried to a new batch
    };
    // A batch sent again may have been applied by an earlier sending, whatever this one met.
    for (const Case& expected : {Case{Sending::kFirst, false}, Case{Sending::kAgain, true}}) {
        SCOPED_TRACE(expected.sending == Sending::kFirst ? "first" : "again");
        BatchCharge outcome = charge(repository, NewBatchId(), expected.sending);
        EXPECT_EQ(outcome.unknown.has_value(), expected.unknown);
        if (expected.unknown) {
            EXPECT_THAT(outcome.charges, SizeIs(0));
            continue;
        }
        ASSERT_THAT(outcome.charges, SizeIs(3));
        for (const Charge& refused : outcome.charges) {
            ASSERT_TRUE(refused.error);
            EXPECT_TRUE(refused.error->notApplied);
        }
    }
    EXPECT_EQ(daily("k1"), "10");
}

TEST_P(ChargeBatchTest, AStoreThatDeniesScriptsIsChargedWithoutIdentitiesAndSaysSoOnce) {
    cli({"ACL", "SETUSER", "default", "-@scripting"});
    Repository repository = NewRepository(testing::DirectClient(server_.Address()));
    BatchCharge first = charge(repository, NewBatchId(), Sending::kFirst);
    ASSERT_TRUE(first.scriptsRefused);
    EXPECT_THAT(first.scriptsRefused->message, HasSubstr("NOPERM"));
    ASSERT_THAT(first.charges, SizeIs(3));
    EXPECT_FALSE(first.charges[0].error);
    EXPECT_EQ(first.charges[0].dailyLeft, 8.5);

    BatchCharge second = charge(repository, NewBatchId(), Sending::kFirst);
    EXPECT_FALSE(second.scriptsRefused);
    EXPECT_EQ(daily("k1"), "7");
    EXPECT_EQ(total("k1"), "97");

    // A batch of unknown fate cannot be told apart any more: nothing is sent.
    BatchCharge again = charge(repository, NewBatchId(), Sending::kAgain);
    ASSERT_THAT(again.charges, SizeIs(3));
    ASSERT_TRUE(again.charges[0].error);
    EXPECT_FALSE(again.charges[0].error->notApplied);
    EXPECT_EQ(daily("k1"), "7");
}

TEST(ChargeMarkTest, BatchesOfARunShareAHashOfFewMarksAndNoTwoShareAMark) {
    std::set<std::pair<std::string, std::string>> marks;
    std::set<std::string> hashes;
    const int batches = 3 * static_cast<int>(kMarksPerHash);
    for (int i = 0; i < batches; ++i) {
        const std::string batch = NewBatchId();
        ASSERT_EQ(batch.find(':'), 32u) << batch;
        const ChargeMark mark = MarkOf(batch);
        marks.emplace(mark.key, mark.field);
        hashes.insert(mark.key);
    }
    EXPECT_EQ(marks.size(), static_cast<std::size_t>(batches));
    EXPECT_LE(hashes.size(), 4u);
}

}  // namespace
}  // namespace skerro::repository
