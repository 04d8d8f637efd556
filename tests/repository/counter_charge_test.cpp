// Cumulative charges against a real redis-server: each charge is the difference from the values
// the node's charges last reached, committed with the new values and the reading's record by the
// daemon that holds the node's lease, so that values sent again charge nothing, values of a new
// run of the proxy (or lower ones) count whole, a late reading is passed over, values lost are
// never charged twice, and a refusal keeps nothing for the next reading to charge again.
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
constexpr std::int64_t kStart = 86'400;  // seconds on the boot clock
constexpr std::int64_t kWallStart = 1'760'000'000;
constexpr const char* kNode = "node-1";
constexpr const char* kInstance = "host=a pid=1 started=1 boot=boot-1 pidns=1 run=r1";

// Two stored users with quotas, and one the producer does not list.
const std::string kStored1 = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kStored2 = "1a1b2c3d4e5f60718293a4b5c6d7e8f9";
const std::string kStranger = "2a1b2c3d4e5f60718293a4b5c6d7e8f9";

// A reading at `readAt` (ms on the boot clock) of the run started at `start`, the proxy's figures
// `grown` past their start.
NodeReading readingAt(std::int64_t readAt, std::int64_t start = kStart, std::uint64_t grown = 100,
                      const std::string& instance = kInstance) {
    return {.instance = instance,
            .run = {.boot = "boot-1", .start = start, .wallStart = kWallStart},
            .figures = {.numGc = grown, .totalAlloc = grown, .mallocs = grown, .frees = grown},
            .readAt = readAt};
}

CounterCharge counted(const std::string& key, std::int64_t uplink, std::int64_t downlink) {
    return {.id = "uuid-of-" + key, .key = key, .uplink = uplink, .downlink = downlink};
}

class CounterChargeTest : public ::testing::Test {
protected:
    CounterChargeTest() : repository_(NewRepository(testing::DirectClient(server_.Address()))) {
        for (const std::string& key : {kStored1, kStored2}) {
            cli({"SADD", "vless_users", key});
            cli({"HSET", "proxy_daily_quota_left", key, "100"});
            cli({"HSET", "proxy_quota_left", key, "1000"});
        }
        hold(kNode);
    }

    void hold(const std::string& node, const std::string& instance = kInstance) {
        Result<NodeHold> held =
            repository_.VLess->HoldNode(node, instance, std::chrono::seconds(30), "");
        ASSERT_TRUE(held && held->held);
    }

    std::string cli(const std::vector<std::string>& args) { return server_.Cli(args); }
    std::string daily(const std::string& key) { return cli({"HGET", "proxy_daily_quota_left", key}); }
    std::string total(const std::string& key) { return cli({"HGET", "proxy_quota_left", key}); }

    // Charges at the next reading of the run, unless one is given.
    CounterBatch charge(const std::vector<CounterCharge>& charges,
                        std::optional<NodeReading> reading = std::nullopt,
                        const std::string& node = kNode) {
        if (!reading) reading = readingAt(readAt_ += 1000);
        return repository_.VLess->ChargeCounters(node, *reading, charges);
    }

    testing::RedisServer server_;
    Repository repository_;
    std::int64_t readAt_ = 1'000'000;
};

TEST_F(CounterChargeTest, EachChargeIsTheDifferenceAndValuesSentAgainChargeNothing) {
    CounterBatch first = charge({counted(kStored1, 2 * kMebibyte, kMebibyte)});
    ASSERT_FALSE(first.failed);
    EXPECT_EQ(first.found, NodeFound::kFirst);
    EXPECT_EQ(first.applied, 1u);  // each batch applied counts itself in the node's record
    ASSERT_THAT(first.outcomes, SizeIs(1));
    EXPECT_EQ(first.outcomes[0].kind, Kind::kCharged);
    EXPECT_EQ(first.outcomes[0].usage, 3);
    EXPECT_EQ(first.outcomes[0].dailyLeft, 97);
    EXPECT_TRUE(first.outcomes[0].whole);
    EXPECT_EQ(daily(kStored1), "97");
    EXPECT_EQ(total(kStored1), "997");

    // The same values again, as a charge whose answer was lost and that the next cycle repeats.
    CounterBatch again = charge({counted(kStored1, 2 * kMebibyte, kMebibyte)});
    EXPECT_EQ(again.found, NodeFound::kSameRun);
    EXPECT_EQ(again.applied, 2u);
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
    EXPECT_EQ(cli({"HGET", NodeRecordKey(kNode), "read"}), std::to_string(readAt_));
    // Kept for good: nothing the store could evict first.
    EXPECT_EQ(cli({"TTL", CounterValuesKey(kNode)}), "-1");
    EXPECT_EQ(cli({"TTL", NodeRecordKey(kNode)}), "-1");
}

TEST_F(CounterChargeTest, ANewRunOfTheProxyOrValuesThatWentBackCountWhole) {
    charge({counted(kStored1, 10 * kMebibyte, 0), counted(kStored2, 10 * kMebibyte, 0)});
    ASSERT_EQ(daily(kStored1), "90");

    // Within the tolerance the run is the same: a value lower than kept went back.
    CounterBatch lower = charge({counted(kStored1, 4 * kMebibyte, 0)},
                                readingAt(readAt_ += 1000, kStart + kProxyStartTolerance.count()));
    EXPECT_EQ(lower.found, NodeFound::kSameRun);
    EXPECT_EQ(lower.wentBack, 1u);
    ASSERT_THAT(lower.outcomes, SizeIs(1));
    EXPECT_EQ(lower.outcomes[0].usage, 4);
    EXPECT_EQ(daily(kStored1), "86");

    // Another run, by its start or by a figure lower than kept however close the start: every
    // value kept is dropped, and what it counted is charged whole, even where it is higher than
    // what the earlier run had reached.
    struct Case {
        const char* name;
        NodeReading reading;
    };
    const Case runs[] = {{"started later", readingAt(readAt_ + 1000, kStart + 3600)},
                         {"figures lower", readingAt(readAt_ + 2000, kStart + 3600, 5)}};
    std::string left = "90";
    for (const Case& run : runs) {
        SCOPED_TRACE(run.name);
        CounterBatch restarted = charge({counted(kStored2, 12 * kMebibyte, 0)}, run.reading);
        EXPECT_EQ(restarted.found, NodeFound::kNewRun);
        EXPECT_EQ(restarted.wentBack, 0u);
        ASSERT_THAT(restarted.outcomes, SizeIs(1));
        EXPECT_EQ(restarted.outcomes[0].usage, 12);
        left = std::to_string(std::stoi(left) - 12);
        EXPECT_EQ(daily(kStored2), left);
        EXPECT_EQ(cli({"HEXISTS", CounterValuesKey(kNode), kStored1}), "0");
    }
}

TEST_F(CounterChargeTest, ARunTheDaemonSawBeginIsNewHoweverLikeTheLastItLooks) {
    NodeReading first = readingAt(10'000);
    first.run.token = "daemon/1";
    charge({counted(kStored1, 4 * kMebibyte, 0)}, first);
    // Started again within a second, its figures as high: only the daemon saw it begin.
    NodeReading second = readingAt(11'000);
    second.run.token = "daemon/2";
    second.run.after = "daemon/1";
    CounterBatch restarted = charge({counted(kStored1, kMebibyte, 0)}, second);
    EXPECT_EQ(restarted.found, NodeFound::kNewRun);
    EXPECT_EQ(restarted.wentBack, 0u);
    EXPECT_EQ(daily(kStored1), "95");
    // Its token names the run from then on, whatever its figures say.
    NodeReading later = readingAt(12'000, kStart, 1);
    later.run.token = "daemon/2";
    later.run.after = "daemon/1";
    EXPECT_EQ(charge({counted(kStored1, 2 * kMebibyte, 0)}, later).found, NodeFound::kSameRun);
    EXPECT_EQ(daily(kStored1), "94");
}

TEST_F(CounterChargeTest, AReadingOlderThanTheOneKeptIsPassedOverWholly) {
    charge({counted(kStored1, 10 * kMebibyte, 0)}, readingAt(10'000));
    charge({counted(kStored1, 14 * kMebibyte, 0)}, readingAt(14'000));
    // An earlier reading arriving late: neither charged nor kept.
    CounterBatch late = charge({counted(kStored1, 12 * kMebibyte, 0)}, readingAt(12'000));
    EXPECT_TRUE(late.stale);
    EXPECT_TRUE(late.outcomes.empty());
    EXPECT_EQ(daily(kStored1), "86");
    EXPECT_EQ(cli({"HGET", CounterValuesKey(kNode), kStored1}), std::to_string(14 * kMebibyte) + " 0");
    EXPECT_EQ(cli({"HGET", NodeRecordKey(kNode), "read"}), "14000");
}

TEST_F(CounterChargeTest, ValuesLostOfANodeReadBeforeBecomeTheBaseAndAreNeverChargedTwice) {
    charge({counted(kStored1, 10 * kMebibyte, 0), counted(kStored2, 5 * kMebibyte, 0)});
    ASSERT_EQ(daily(kStored1), "90");
    // An operator, or an eviction, deletes the values; the record stays.
    cli({"DEL", CounterValuesKey(kNode)});
    // The reading that finds them gone, in two batches, is the base: nothing is charged.
    const NodeReading base = readingAt(readAt_ += 1000);
    CounterBatch first = charge({counted(kStored1, 12 * kMebibyte, 0)}, base);
    EXPECT_EQ(first.found, NodeFound::kValuesLost);
    ASSERT_THAT(first.outcomes, SizeIs(1));
    EXPECT_EQ(first.outcomes[0].kind, Kind::kBase);
    EXPECT_EQ(first.outcomes[0].usage, 12);
    CounterBatch second = charge({counted(kStored2, 6 * kMebibyte, 0)}, base);
    ASSERT_THAT(second.outcomes, SizeIs(1));
    EXPECT_EQ(second.outcomes[0].kind, Kind::kBase);
    EXPECT_EQ(daily(kStored1), "90");
    EXPECT_EQ(daily(kStored2), "95");
    // From the base on, each charge is the difference again; a user new since is charged whole.
    cli({"SADD", "vless_users", kStranger});
    CounterBatch after = charge({counted(kStored1, 13 * kMebibyte, 0), counted(kStranger, kMebibyte, 0)});
    EXPECT_EQ(after.found, NodeFound::kSameRun);
    EXPECT_EQ(after.outcomes[0].usage, 1);
    EXPECT_EQ(after.outcomes[1].usage, 1);
    EXPECT_TRUE(after.outcomes[1].whole);
    EXPECT_EQ(daily(kStored1), "89");

    // A store rolled back whole, the record with it, knows nothing of the node: charged whole.
    cli({"DEL", CounterValuesKey(kNode), NodeRecordKey(kNode)});
    CounterBatch rolledBack = charge({counted(kStored1, 14 * kMebibyte, 0)});
    EXPECT_EQ(rolledBack.found, NodeFound::kFirst);
    EXPECT_EQ(daily(kStored1), "75");
}

TEST_F(CounterChargeTest, OnlyTheDaemonThatHoldsTheNodeCharges) {
    constexpr const char* kOther = "host=b pid=2 started=2 boot=boot-2 pidns=2 run=r2";
    const auto hold = [&](const std::string& instance, const std::string& replacing = "") {
        return repository_.VLess->HoldNode(kNode, instance, std::chrono::seconds(30), replacing)
            .value();
    };
    // Held by this daemon: another is told who holds it, and its charges are refused.
    NodeHold refused = hold(kOther);
    EXPECT_FALSE(refused.held);
    EXPECT_EQ(refused.holder, kInstance);
    CounterBatch other =
        charge({counted(kStored1, kMebibyte, 0)}, readingAt(readAt_ += 1000, kStart, 100, kOther));
    EXPECT_EQ(other.heldBy, kInstance);
    EXPECT_EQ(daily(kStored1), "100");
    EXPECT_EQ(cli({"EXISTS", NodeRecordKey(kNode)}), "0");
    // The lease runs out unless renewed; a holder may be replaced by name.
    EXPECT_THAT(cli({"PTTL", NodeLeaseKey(kNode)}), ::testing::Not("-1"));
    EXPECT_TRUE(hold(kOther, kInstance).held);
    EXPECT_EQ(charge({counted(kStored1, kMebibyte, 0)}).heldBy, kOther);
    // Let go, it is free for the next daemon at once.
    ASSERT_TRUE(repository_.VLess->ReleaseNode(kNode, kInstance));  // not the holder: no effect
    EXPECT_EQ(cli({"GET", NodeLeaseKey(kNode)}), kOther);
    ASSERT_TRUE(repository_.VLess->ReleaseNode(kNode, kOther));
    EXPECT_TRUE(hold(kInstance).held);
    EXPECT_FALSE(charge({counted(kStored1, kMebibyte, 0)}).heldBy);
    EXPECT_EQ(daily(kStored1), "99");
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
    hold("node-2");
    CounterBatch other = charge({counted(kStored1, kMebibyte, 0)}, readingAt(1), "node-2");
    EXPECT_EQ(other.found, NodeFound::kFirst);
    EXPECT_EQ(other.outcomes[0].usage, 1);
    EXPECT_EQ(daily(kStored1), "98");
}

TEST_F(CounterChargeTest, ValuesKeptBeforeRecordsAreTakenAsTheirRunByItsWallClockStart) {
    // A node's values as an earlier version kept them: the run's start on the wall clock.
    cli({"HSET", CounterValuesKey(kNode), "proxy", std::to_string(kWallStart + 2), kStored1,
         std::to_string(10 * kMebibyte) + " 0"});
    CounterBatch same = charge({counted(kStored1, 11 * kMebibyte, 0)});
    EXPECT_EQ(same.found, NodeFound::kSameRun);
    EXPECT_EQ(same.outcomes[0].usage, 1);
    EXPECT_EQ(cli({"HEXISTS", CounterValuesKey(kNode), "proxy"}), "0");
    EXPECT_EQ(cli({"HGET", NodeRecordKey(kNode), "boot"}), "boot-1");
    // Of another run: dropped, and the new run charged whole.
    cli({"DEL", NodeRecordKey(kNode)});
    cli({"HSET", CounterValuesKey(kNode), "proxy", std::to_string(kWallStart - 3600)});
    CounterBatch other = charge({counted(kStored1, 2 * kMebibyte, 0)});
    EXPECT_EQ(other.found, NodeFound::kNewRun);
    EXPECT_EQ(other.outcomes[0].usage, 2);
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

TEST_F(CounterChargeTest, TheValuesOfANodeAreFoundByItsNameOrItsRunAndForgotten) {
    charge({counted(kStored1, 3 * kMebibyte, kMebibyte)});
    const ProxyRunId run{.boot = "boot-1", .start = kStart + 1, .wallStart = kWallStart};
    for (const std::string& name : {std::string(kNode), std::string()}) {
        SCOPED_TRACE(name);
        Result<std::optional<KeptValues>> kept = repository_.VLess->FindKeptValues(name, run);
        ASSERT_TRUE(kept && kept->has_value());
        EXPECT_EQ((*kept)->node, kNode);
        EXPECT_EQ((*kept)->run.start, kStart);
        EXPECT_EQ((*kept)->reached.at(kStored1), std::make_pair(3 * kMebibyte, kMebibyte));
    }
    // Another run finds nothing by its run.
    EXPECT_FALSE(repository_.VLess->FindKeptValues("", {.boot = "boot-2"}).value().has_value());
    ASSERT_TRUE(repository_.VLess->ForgetNode(kNode));
    EXPECT_EQ(cli({"EXISTS", CounterValuesKey(kNode), NodeRecordKey(kNode), NodeLeaseKey(kNode)}), "0");
    EXPECT_FALSE(repository_.VLess->FindKeptValues(kNode, run).value().has_value());
}

TEST_F(CounterChargeTest, AStoreThatCannotBeReachedFailsTheBatch) {
    Repository unreachable = NewRepository(testing::DirectClient("127.0.0.1:1"));
    CounterBatch batch = unreachable.VLess->ChargeCounters(kNode, readingAt(1),
                                                           std::vector{counted(kStored1, 1, 0)});
    ASSERT_TRUE(batch.failed);
    EXPECT_TRUE(batch.outcomes.empty());
}

}  // namespace
}  // namespace skerro::repository
