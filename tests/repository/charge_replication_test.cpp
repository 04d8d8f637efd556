// Charge batches that wait for a replica (WAIT after the script, with Sentinels set), against a
// master, a replica and three Sentinels: the outcome tells how many replicas took the batch, and a
// batch sent again after a short acknowledgement charges nothing twice and is acknowledged once
// the replica is back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repository/cumulative/counter_charges.h"
#include "repository/reset/charge_script.h"
#include "repository/repository.h"
#include "storage/redis.h"
#include "tests/storage/captured_log.h"
#include "tests/support/store_clients.h"
#include "tests/support/sentinel_group.h"

namespace skerro::repository {
namespace {

using namespace std::chrono_literals;
using testing::SentinelGroup;
using ::testing::SizeIs;

const std::vector<UsageCharge> kCharge = {{.id = "u-1", .key = "k1", .usage = 1.5}};

std::shared_ptr<storage::Client> sentinelClient(const SentinelGroup& group,
                                                const testing::CapturedLog& log) {
    return testing::SentinelClient(
        log.Logger(), {.sentinels = group.SentinelAddresses(), .replicaTimeout = "200ms"});
}

TEST(ChargeReplication, TheOutcomeTellsHowManyReplicasTookTheBatchInEitherMode) {
    SentinelGroup group;
    group.Master().Cli({"HSET", "proxy_daily_quota_left", "k1", "10"});
    group.Master().Cli({"HSET", "proxy_quota_left", "k1", "100"});
    testing::CapturedLog log;
    Repository repository = NewRepository(sentinelClient(group, log));

    BatchCharge first = repository.VLess->ChargeBatch(NewBatchId(), kCharge, Sending::kFirst);
    ASSERT_FALSE(first.unknown);
    ASSERT_TRUE(first.replicas.has_value());
    EXPECT_EQ(first.replicas->asked, 1);
    EXPECT_EQ(first.replicas->acknowledged, 1);
    EXPECT_FALSE(first.replicas->Short());
    EXPECT_EQ(group.Replica().Cli({"HGET", "proxy_quota_left", "k1"}), "98.5");

    // With the replica down the batch is charged and answered, but short of its replica.
    group.Replica().Stop();
    const std::string batch = NewBatchId();
    BatchCharge alone = repository.VLess->ChargeBatch(batch, kCharge, Sending::kFirst);
    ASSERT_FALSE(alone.unknown);
    ASSERT_THAT(alone.charges, SizeIs(1));
    EXPECT_EQ(alone.charges[0].dailyLeft, 7);
    ASSERT_TRUE(alone.replicas.has_value());
    EXPECT_EQ(alone.replicas->acknowledged, 0);
    EXPECT_TRUE(alone.replicas->Short());

    // Sent again under its identity until the returned replica acknowledges: charged once.
    group.Replica().Start();
    BatchCharge again;
    ASSERT_TRUE(testing::Eventually(
        [&] {
            again = repository.VLess->ChargeBatch(batch, kCharge, Sending::kAgain);
            return again.replicas.has_value() && !again.replicas->Short();
        },
        30s));
    ASSERT_THAT(again.charges, SizeIs(1));
    EXPECT_EQ(again.charges[0].dailyLeft, 7);
    EXPECT_EQ(group.Master().Cli({"HGET", "proxy_quota_left", "k1"}), "97");
    EXPECT_EQ(group.Replica().Cli({"HGET", "proxy_quota_left", "k1"}), "97");

    // A cumulative batch waits for its replica too: a failover to a replica that lacks it would
    // lose the charges of a run of the proxy that has ended since.
    const std::string instance = "host=a pid=1 started=1 boot=b pidns=1 run=r";
    ASSERT_TRUE(repository.VLess->HoldNode("edge", instance, 30s, "").value().held);
    group.Master().Cli({"SADD", "vless_users", "k1"});
    const std::vector<CounterCharge> counted = {
        {.id = "u-1", .key = "k1", .uplink = 1024 * 1024, .downlink = 0}};
    const NodeReading reading{.instance = instance,
                              .run = {.boot = "b", .start = 100, .wallStart = 1, .token = "t"},
                              .figures = {},
                              .readAt = 1000};
    CounterBatch cumulative = repository.VLess->ChargeCounters("edge", reading, counted);
    ASSERT_TRUE(cumulative.replicas.has_value());
    EXPECT_FALSE(cumulative.replicas->Short());
    group.Replica().Stop();
    CounterBatch short1 = repository.VLess->ChargeCounters("edge", reading, counted);
    ASSERT_TRUE(short1.replicas.has_value());
    EXPECT_TRUE(short1.replicas->Short());
    EXPECT_EQ(group.Master().Cli({"HGET", "proxy_quota_left", "k1"}), "96");
}

TEST(ChargeReplication, NoReplicaIsAskedForWithoutSentinelsOrWithNoneSet) {
    SentinelGroup group;
    testing::CapturedLog log;
    Repository direct = NewRepository(testing::DirectClient(group.Master().Address()));
    EXPECT_FALSE(direct.VLess->ChargeBatch(NewBatchId(), kCharge, Sending::kFirst).replicas);

    storage::Config config;
    config.Endpoint = "127.0.0.1:1";
    config.Proxy = "";
    config.Sentinel.Addresses = group.SentinelAddresses();
    config.Sentinel.Replicas = "0";
    Repository none = NewRepository(storage::NewRedis(config, log.Logger()).value());
    BatchCharge outcome = none.VLess->ChargeBatch(NewBatchId(), kCharge, Sending::kFirst);
    ASSERT_FALSE(outcome.unknown);
    EXPECT_FALSE(outcome.replicas);
}

}  // namespace
}  // namespace skerro::repository
