// Cumulative charges against a real redis-server: each charge is the difference from the values
// the node's charges last reached, committed with the new values, so that values sent again
// charge nothing, values of a new run of the proxy (or lower ones) count whole, and a refusal
// keeps nothing for the next reading to charge again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/cumulative/counter_script.h"
#include "repository/repository.h"
#include "tests/support/store_clients.h"
#include "tests/support/redis_server.h"

namespace skerro::repository {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using Kind = CounterOutcome::Kind;

constexpr std::int64_t kMebibyte = 1024 * 1024;
constexpr std::int64_t kStart = 1'760'000'000;
constexpr const char* kNode = "node-1";

// Two stored users with quotas, and one the producer does not list.
const std::string kStored1 = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kStored2 = "1a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kStranger = "2a1b2c3d4e5f60718293a4b5c6d7e8f9";

class CounterChargeTest : public ::testing::Test {
protected:
    CounterChargeTest() : repository_(NewRepository(testing::DirectClient(server_.Address()))) {
        for (const std::string& key : {kStored1, kStored2}) {
            cli({"SADD", "vless_users", key});
            cli({"HSET", "proxy_daily_quota_left", key, "100"});
            cli({"HSET", "proxy_quota_left", key, "1000"});
        }
    }

    std::string cli(const std::vector<std::string>& args) { return server_.Cli(args); }
    std::string daily(const std::string& key) { return cli({"HGET", "proxy_daily_quota_left", key}); }
    std::string total(const std::string& key) { return cli({"HGET", "proxy_quota_left", key}); }

    CounterBatch charge(const std::vector<CounterCharge>& charges, std::int64_t start = kStart,
                        const std::string& node = kNode) {
        return repository_.VLess->ChargeCounters(node, start, charges);
    }

    testing::RedisServer server_;
    Repository repository_;
};

CounterCharge counted(const std::string& key, std::int64_t uplink, std::int64_t downlink) {
    return {.id = "uuid-of-" + key, .key = key, .uplink = uplink, .downlink = downlink};
}

TEST_F(CounterChargeTest, EachChargeIsTheDifferenceAndValuesSentAgainChargeNothing) {
    CounterBatch first = charge({counted(kStored1, 2 * kMebibyte, kMebibyte)});
    ASSERT_FALSE(first.failed);
    EXPECT_TRUE(first.nodeWasEmpty);
    EXPECT_FALSE(first.proxyChanged);
    ASSERT_THAT(first.outcomes, SizeIs(1));
    EXPECT_EQ(first.outcomes[0].kind, Kind::kCharged);
    EXPECT_EQ(first.outcomes[0].usage, 3);
    EXPECT_EQ(first.outcomes[0].dailyLeft, 97);
    EXPECT_TRUE(first.outcomes[0].whole);
    EXPECT_EQ(daily(kStored1), "97");
    EXPECT_EQ(total(kStored1), "997");

    // The same values again, as a charge whose answer was lost and that the next cycle repeats.
    CounterBatch again = charge({counted(kStored1, 2 * kMebibyte, kMebibyte)});
    EXPECT_FALSE(again.nodeWasEmpty);
    ASSERT_THAT(again.outcomes, SizeIs(1));
    EXPECT_EQ(again.outcomes[0].kind, Kind::kNothing);
    EXPECT_EQ(daily(kStored1), "97");

    // More traffic: only the difference, 1536 bytes, is charged.
    CounterBatch more = charge({counted(kStored1, 2 * kMebibyte + 512, kMebibyte + 1024)});
    ASSERT_THAT(more.outcomes, SizeIs(1));
    EXPECT_EQ(more.outcomes[0].kind, Kind::kCharged);
    EXPECT_EQ(more.outcomes[0].usage, 0.00146484375);
    EXPECT_FALSE(more.outcomes[0].whole);
    EXPECT_EQ(daily(kStored1), "96.99853515625");
    EXPECT_EQ(total(kStored1), "996.99853515625");
    EXPECT_EQ(cli({"HGET", CounterValuesKey(kNode), kStored1}),
              std::to_string(2 * kMebibyte + 512) + " " + std::to_string(kMebibyte + 1024));
    // Kept for good: nothing the store could evict first.
    EXPECT_EQ(cli({"TTL", CounterValuesKey(kNode)}), "-1");
}

TEST_F(CounterChargeTest, ANewRunOfTheProxyOrLowerValuesCountWhole) {
    charge({counted(kStored1, 10 * kMebibyte, 0), counted(kStored2, 10 * kMebibyte, 0)});
    ASSERT_EQ(daily(kStored1), "90");

    // Within the tolerance the run is the same: a value lower than kept started again.
    CounterBatch lower =
        charge({counted(kStored1, 4 * kMebibyte, 0)}, kStart + kProxyStartTolerance.count());
    EXPECT_FALSE(lower.proxyChanged);
    ASSERT_THAT(lower.outcomes, SizeIs(1));
    EXPECT_EQ(lower.outcomes[0].usage, 4);
    EXPECT_EQ(daily(kStored1), "86");

    // Another run: every value kept is dropped, and what it counted is charged whole, even
    // where it is higher than what the earlier run had reached.
    CounterBatch restarted = charge({counted(kStored2, 12 * kMebibyte, 0)}, kStart + 3600);
    EXPECT_TRUE(restarted.proxyChanged);
    ASSERT_THAT(restarted.outcomes, SizeIs(1));
    EXPECT_EQ(restarted.outcomes[0].usage, 12);
    EXPECT_EQ(daily(kStored2), "78");
    EXPECT_EQ(cli({"HEXISTS", CounterValuesKey(kNode), kStored1}), "0");
    EXPECT_EQ(cli({"HGET", CounterValuesKey(kNode), "proxy"}), std::to_string(kStart + 3600));
}

TEST_F(CounterChargeTest, OnlyStoredUsersAreChargedAndNodesKeepTheirOwnValues) {
    CounterBatch batch = charge({counted(kStranger, kMebibyte, 0), counted(kStored1, kMebibyte, 0)});
    ASSERT_THAT(batch.outcomes, SizeIs(2));
    EXPECT_EQ(batch.outcomes[0].kind, Kind::kNotStored);
    EXPECT_EQ(cli({"HEXISTS", "proxy_daily_quota_left", kStranger}), "0");
    // Its traffic up to now is never charged, also once the producer lists it.
    cli({"SADD", "vless_users", kStranger});
    CounterBatch listed = charge({counted(kStranger, 3 * kMebibyte, 0)});
    ASSERT_THAT(listed.outcomes, SizeIs(1));
    EXPECT_EQ(listed.outcomes[0].usage, 2);

    // Another node's proxy counts on its own: the same values charge there too.
    CounterBatch other = charge({counted(kStored1, kMebibyte, 0)}, kStart, "node-2");
    EXPECT_TRUE(other.nodeWasEmpty);
    EXPECT_EQ(other.outcomes[0].usage, 1);
    EXPECT_EQ(daily(kStored1), "98");
}

TEST_F(CounterChargeTest, ARefusalKeepsNothingAndAnswersTheDailyQuotaAsItStands) {
    cli({"HSET", "proxy_quota_left", kStored1, "abc"});
    cli({"HSET", "proxy_daily_quota_left", kStored1, "0.5"});
    CounterBatch refused = charge({counted(kStored1, kMebibyte, 0)});
    ASSERT_THAT(refused.outcomes, SizeIs(1));
    const CounterOutcome& outcome = refused.outcomes[0];
    EXPECT_EQ(outcome.kind, Kind::kRefused);
    EXPECT_EQ(outcome.usage, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(outcome.error->message, HasSubstr("hash value is not a float"));
    EXPECT_EQ(outcome.dailyLeft, 0.5);
    EXPECT_EQ(daily(kStored1), "0.5");  // put back to the byte
    EXPECT_EQ(cli({"HEXISTS", CounterValuesKey(kNode), kStored1}), "0");

    // Mended, the next reading charges it.
    cli({"HSET", "proxy_quota_left", kStored1, "1000"});
    CounterBatch mended = charge({counted(kStored1, kMebibyte, 0)});
    EXPECT_EQ(mended.outcomes[0].kind, Kind::kCharged);
    EXPECT_EQ(daily(kStored1), "-0.5");
    EXPECT_EQ(total(kStored1), "999");
}

TEST_F(CounterChargeTest, AStoreThatForgotChargesForgotTheirValuesWithThem) {
    charge({counted(kStored1, kMebibyte, 0)});
    // What a failover onto a lagging replica, or a restart from an older snapshot, leaves: the
    // quota counters and the values as they were before that charge.
    cli({"HSET", "proxy_daily_quota_left", kStored1, "100"});
    cli({"HSET", "proxy_quota_left", kStored1, "1000"});
    cli({"DEL", CounterValuesKey(kNode)});
    charge({counted(kStored1, 3 * kMebibyte, 0)});
    EXPECT_EQ(daily(kStored1), "97");
    EXPECT_EQ(total(kStored1), "997");
}

TEST_F(CounterChargeTest, AStoreThatCannotBeReachedFailsTheBatch) {
    Repository unreachable = NewRepository(testing::DirectClient("127.0.0.1:1"));
    CounterBatch batch =
        unreachable.VLess->ChargeCounters(kNode, kStart, std::vector{counted(kStored1, 1, 0)});
    ASSERT_TRUE(batch.failed);
    EXPECT_TRUE(batch.outcomes.empty());
}

}  // namespace
}  // namespace skerro::repository
