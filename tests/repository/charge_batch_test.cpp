// Batches of charges under an identity, against a real redis-server: each batch is applied at
// most once however often it is sent, a counter that refuses leaves its user charged in neither
// counter, and a store that runs no scripts is still charged, without identities.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "repository/reset/charge_script.h"
#include "repository/repository.h"
#include "tests/support/store_clients.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"

namespace skerro::repository {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RedisServer;
using ::testing::SizeIs;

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
    std::string daily(const std::string& key) {
        return cli({"HGET", "proxy_daily_quota_left", key});
    }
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
    // The mark lives under the daemon's own prefix, with no lifetime an eviction policy could
    // act on, indexed by the time of its latest write; another batch is charged anew.
    const ChargeMark mark = MarkOf(batch);
    EXPECT_TRUE(mark.key.starts_with(kChargeMarkerPrefix));
    EXPECT_EQ(cli({"HEXISTS", mark.key, mark.field}), "1");
    EXPECT_EQ(cli({"HSTRLEN", mark.key, mark.field}), "0");  // nothing refused
    EXPECT_EQ(cli({"TTL", mark.key}), "-1");
    const long now = std::stol(cli({"TIME"}));  // its seconds, the first line
    EXPECT_NEAR(std::stol(cli({"ZSCORE", std::string(kChargeMarkIndex), mark.key})), now, 5);
    ASSERT_FALSE(charge(repository, NewBatchId(), Sending::kFirst).unknown);
    EXPECT_EQ(daily("k1"), "7");
    EXPECT_EQ(total("k1"), "97");
}

TEST_P(ChargeBatchTest, ACounterThatRefusesLeavesItsUserChargedInNeitherCounter) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> spoil;  // what the producer did to k2's counters
        std::string dailyAfter;                       // k2's daily counter after both sendings
        std::string totalAfter;
        // What k2's refused charge would have left of its daily quota, for the quota test.
        std::optional<double> dailyLeft;
    };
    const std::vector<Case> cases = {
        {"daily not a number",
         {{"HSET", "proxy_daily_quota_left", "k2", "xyz"}},
         "xyz",
         "100",
         std::nullopt},
        {"total not a number", {{"HSET", "proxy_quota_left", "k2", "abc"}}, "10", "abc", 8.5},
        // The daily counter is put back as it was written, not as a number.
        {"daily put back to the byte",
         {{"HSET", "proxy_daily_quota_left", "k2", "12.50"},
          {"HSET", "proxy_quota_left", "k2", "abc"}},
         "12.50",
         "abc",
         11},
        {"daily used up, total not a number",
         {{"HSET", "proxy_daily_quota_left", "k2", "1"}, {"HSET", "proxy_quota_left", "k2", "abc"}},
         "1",
         "abc",
         -0.5},
        {"daily missing before",
         {{"HDEL", "proxy_daily_quota_left", "k2"}, {"HSET", "proxy_quota_left", "k2", "abc"}},
         "",
         "abc",
         std::nullopt},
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
            EXPECT_EQ(outcome.charges[1].dailyLeft, c.dailyLeft);
        }
        // The mark names the refused charge by its place in the batch.
        const ChargeMark mark = MarkOf(batch);
        EXPECT_EQ(cli({"HGET", mark.key, mark.field}), "2");
        EXPECT_EQ(daily("k2"), c.dailyAfter);
        EXPECT_EQ(total("k2"), c.totalAfter);
        for (const char* key : {"k1", "k3"}) {
            EXPECT_EQ(daily(key), "8.5");
            EXPECT_EQ(total(key), "98.5");
        }
    }
}

TEST_P(ChargeBatchTest, BatchesThatChargedNothingLeaveNothingInTheStore) {
    // The total counter of the wrong type, cycle after cycle: each cycle's carried usage goes in
    // a batch of its own, and every charge of it is refused.
    cli({"DEL", "proxy_quota_left"});
    cli({"SADD", "proxy_quota_left", "k1"});
    Repository repository = NewRepository(testing::DirectClient(server_.Address()));
    const std::string keysBefore = cli({"DBSIZE"});
    for (int cycle = 0; cycle < 30; ++cycle) {
        const std::string batch = NewBatchId();
        BatchCharge outcome = charge(repository, batch, Sending::kFirst);
        ASSERT_THAT(outcome.charges, SizeIs(3));
        for (const Charge& refused : outcome.charges) {
            ASSERT_TRUE(refused.error);
            EXPECT_THAT(refused.error->message, HasSubstr("WRONGTYPE"));
            EXPECT_TRUE(refused.error->notApplied);
            EXPECT_EQ(refused.dailyLeft, 8.5);
        }
    }
    EXPECT_EQ(cli({"DBSIZE"}), keysBefore);
    EXPECT_EQ(cli({"KEYS", std::string(kChargeMarkerPrefix) + "*"}), "");
    EXPECT_EQ(daily("k1"), "10");

    // Mended, a batch that charged nothing when first sent is charged when sent again.
    cli({"DEL", "proxy_quota_left"});
    const std::string batch = NewBatchId();
    cli({"HSET", "proxy_daily_quota_left", "k1", "xyz", "k2", "xyz", "k3", "xyz"});
    ASSERT_TRUE(charge(repository, batch, Sending::kFirst).charges[0].error);
    cli({"HSET", "proxy_daily_quota_left", "k1", "10", "k2", "10", "k3", "10"});
    BatchCharge again = charge(repository, batch, Sending::kAgain);
    ASSERT_THAT(again.charges, SizeIs(3));
    EXPECT_FALSE(again.charges[0].error);
    EXPECT_EQ(daily("k1"), "8.5");
    EXPECT_EQ(total("k1"), "-1.5");
}

TEST_P(ChargeBatchTest, MarksAgedPastTheirLifetimeAreDeletedByTheNextBatchAndOnlyThose) {
    Repository repository = NewRepository(testing::DirectClient(server_.Address()));
    const std::string index(kChargeMarkIndex);
    const long now = std::stol(cli({"TIME"}));
    const long lifetime = kChargeMarkerLifetime.count();
    // Hashes of marks of other runs: one whose latest mark is just past the lifetime, one just
    // within it.
    const std::string aged = std::string(kChargeMarkerPrefix) + "aged:0";
    const std::string young = std::string(kChargeMarkerPrefix) + "young:0";
    cli({"HSET", aged, "0", ""});
    cli({"HSET", young, "0", ""});
    cli({"ZADD", index, std::to_string(now - lifetime - 2), aged});
    cli({"ZADD", index, std::to_string(now - lifetime + 60), young});

    const std::string batch = NewBatchId();
    ASSERT_FALSE(charge(repository, batch, Sending::kFirst).unknown);
    EXPECT_EQ(cli({"EXISTS", aged}), "0");
    EXPECT_EQ(cli({"ZSCORE", index, aged}), "");
    EXPECT_EQ(cli({"EXISTS", young}), "1");
    EXPECT_EQ(cli({"EXISTS", MarkOf(batch).key}), "1");
}

// Under an eviction policy that takes only keys with a lifetime, the store runs out of memory
// rather than evict a mark: a batch sent again is never charged twice.
TEST_P(ChargeBatchTest, MarksOutliveMemoryPressureUnderAVolatilePolicy) {
    auto client = testing::DirectClient(server_.Address());
    Repository repository = NewRepository(client);
    cli({"CONFIG", "SET", "maxmemory-policy", "volatile-lru"});
    const std::string memory = cli({"INFO", "memory"});
    const long used = std::stol(memory.substr(memory.find("used_memory:") + 12));
    cli({"CONFIG", "SET", "maxmemory", std::to_string(used + 512 * 1024)});

    const std::string batch = NewBatchId();
    ASSERT_FALSE(charge(repository, batch, Sending::kFirst).unknown);
    // The producer's writes fill the store until it refuses them.
    const std::string filler(8 * 1024, 'x');
    int written = 0;
    while (client->Do({"SET", "filler:" + std::to_string(written), filler})) ++written;
    ASSERT_GT(written, 0);
    ASSERT_LT(written, 1000);
    EXPECT_EQ(cli({"HEXISTS", MarkOf(batch).key, MarkOf(batch).field}), "1");

    // Room is made again; the batch arrives again and finds its mark.
    cli({"CONFIG", "SET", "maxmemory", "0"});
    BatchCharge again = charge(repository, batch, Sending::kAgain);
    ASSERT_THAT(again.charges, SizeIs(3));
    EXPECT_EQ(again.charges[0].dailyLeft, 8.5);
    EXPECT_EQ(daily("k1"), "8.5");
    EXPECT_EQ(total("k1"), "98.5");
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

TEST_P(ChargeBatchTest, WithoutScriptsARefusedCounterLeavesItsChargeCarriedNotHalfApplied) {
    struct Case {
        std::string name;
        std::vector<std::string> spoil;  // what the producer did to k2's counters
        std::string dailyAfter;
        std::string totalAfter;
        std::optional<double> dailyLeft;  // what the refused charge would have left
    };
    const std::vector<Case> cases = {
        {"total not a number", {"HSET", "proxy_quota_left", "k2", "abc"}, "10", "abc", 8.5},
        {"daily not a number",
         {"HSET", "proxy_daily_quota_left", "k2", "xyz"},
         "xyz",
         "100",
         std::nullopt},
    };
    cli({"ACL", "SETUSER", "default", "-@scripting"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* key : {"k1", "k2", "k3"}) {
            cli({"HSET", "proxy_daily_quota_left", key, "10"});
            cli({"HSET", "proxy_quota_left", key, "100"});
        }
        cli(c.spoil);
        Repository repository = NewRepository(testing::DirectClient(server_.Address()));
        BatchCharge outcome = charge(repository, NewBatchId(), Sending::kFirst);
        ASSERT_THAT(outcome.charges, SizeIs(3));
        EXPECT_FALSE(outcome.charges[0].error);
        const Charge& refused = outcome.charges[1];
        ASSERT_TRUE(refused.error);
        EXPECT_TRUE(refused.error->notApplied) << refused.error->message;
        EXPECT_FALSE(refused.user);
        EXPECT_EQ(refused.dailyLeft, c.dailyLeft);
        EXPECT_EQ(daily("k2"), c.dailyAfter);
        EXPECT_EQ(total("k2"), c.totalAfter);
        EXPECT_EQ(total("k3"), "98.5");
    }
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
