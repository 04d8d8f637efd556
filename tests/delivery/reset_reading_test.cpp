// The reading of counters with reset, alone over a store and a proxy in memory: each counter read
// and zeroed is charged once, whatever the store's answers; what cannot be charged is carried,
// sent again, or named.

#include "delivery/vless/accounting/reset/reset_reading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "delivery/vless/accounting/cumulative/cumulative_reading.h"
#include "tests/delivery/parts_rig.h"

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;
using testing::kMebibyte;
using testing::LogField;
using testing::UserEmail;
using testing::UserKey;
using testing::UserUUID;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class ResetReadingTest : public ::testing::Test {
protected:
    // A reading of the rig's users, whose charges go in batches of `batch`.
    std::unique_ptr<ResetReading> reading(std::size_t batch = 256) {
        return std::make_unique<ResetReading>(
            rig_.config, rig_.log.Logger(), rig_.store, rig_.store, rig_.store, rig_.proxy,
            rig_.changes, rig_.monitor,
            ResetReading::Options{.journal = nullptr, .charging = {.batch = batch}});
    }

    PartsRig rig_{300};
};

TEST_F(ResetReadingTest, EachUsersCountersAreChargedOnceInMebibytesAndZeroed) {
    // User n counted n + 1 KiB each way; every third user nothing.
    for (int user = 0; user < 300; ++user) {
        if (user % 3 != 0) rig_.proxy.AddTraffic(UserEmail(user), (user + 1) * 1024);
    }
    auto cycles = reading(64);
    cycles->RunCycle();
    for (int user = 0; user < 300; ++user) {
        const double expected = user % 3 == 0 ? 0 : 2.0 * (user + 1) / 1024;
        EXPECT_EQ(rig_.store->Charged(UserKey(user)), expected) << user;
        // Added again on the way: the proxy holds every active user.
        EXPECT_TRUE(rig_.proxy.HasUser(UserEmail(user))) << user;
    }
    EXPECT_EQ(rig_.proxy.UnreadBytes(), 0);
    // 200 users with traffic in batches of at most 64, a batch sent early when the reads are
    // slow to fill it.
    const std::size_t batches = rig_.store->UsageBatches();
    EXPECT_GE(batches, 4u);
    EXPECT_LE(batches, 8u);
    EXPECT_THAT(rig_.Lines("updated bandwidth usage"), SizeIs(200));

    // Nothing new counted: nothing charged again.
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 4.0 / 1024);
    EXPECT_EQ(rig_.store->UsageBatches(), batches);
}

TEST_F(ResetReadingTest, ABatchWhoseAnswerIsLostIsSentAgainAndChargedOnce) {
    rig_.proxy.AddTraffic(UserEmail(7), kMebibyte);
    rig_.store->LoseAnswers(2);
    auto cycles = reading();
    cycles->RunCycle();
    cycles->Finish();  // waits until the batch is answered
    EXPECT_EQ(rig_.store->Charged(UserKey(7)), 2.0);
    EXPECT_THAT(rig_.store->Marks(), SizeIs(1));
    EXPECT_THAT(rig_.Lines("sending charges again"), SizeIs(1));
    EXPECT_THAT(rig_.Lines("updated bandwidth usage"), SizeIs(1));
}

TEST_F(ResetReadingTest, ARefusedChargeIsCarriedAndChargedOnceTheCounterIsMended) {
    rig_.store->SetTotal(UserKey(3), "xyz");
    rig_.proxy.AddTraffic(UserEmail(3), kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    const auto failed = rig_.Lines("failed to update bandwidth");
    ASSERT_THAT(failed, SizeIs(1));
    EXPECT_EQ(LogField(failed[0], "usage"), "2");
    // Neither counter charged: the daily one put back as it was.
    EXPECT_EQ(rig_.store->Daily(UserKey(3)), "1000000");

    rig_.store->SetTotal(UserKey(3), "1000000");
    rig_.proxy.AddTraffic(UserEmail(3), kMebibyte);
    cycles->RunCycle();
    // The carried usage went with the user's next charge.
    EXPECT_EQ(rig_.store->Charged(UserKey(3)), 4.0);
    EXPECT_THAT(rig_.Lines("updated bandwidth usage"), SizeIs(1));
}

TEST_F(ResetReadingTest, AUsedUpDailyQuotaRemovesTheUserEvenWhenItsChargeIsRefused) {
    rig_.store->SetDaily(UserKey(1), "1");
    rig_.store->SetDaily(UserKey(2), "1");
    rig_.store->SetTotal(UserKey(2), "xyz");
    for (int user : {1, 2, 4}) rig_.proxy.AddTraffic(UserEmail(user), kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    // User 1 charged to -1, user 2 refused with 1 left less its 2 MiB: both removed; user 4 has
    // quota left.
    EXPECT_FALSE(rig_.store->HasUser(UserUUID(1)));
    EXPECT_FALSE(rig_.store->HasUser(UserUUID(2)));
    EXPECT_TRUE(rig_.store->HasUser(UserUUID(4)));
    EXPECT_FALSE(rig_.proxy.HasUser(UserEmail(1)));
    EXPECT_THAT(rig_.Lines("bandwidth allotted limit reached, removing user..."), SizeIs(2));
}

TEST_F(ResetReadingTest, WhatAStoreAwayLeftIsNamedUserByUserAtTheEndWithoutAJournal) {
    auto cycles = reading();
    cycles->RunCycle();
    rig_.store->Failing(Error("redis: connection refused", ErrorCode::kUnavailable, true));
    for (int user : {5, 6}) rig_.proxy.AddTraffic(UserEmail(user), kMebibyte);
    cycles->RunCycle();
    EXPECT_THAT(rig_.Lines("failed to update bandwidth"), SizeIs(2));
    cycles->EndReads();
    cycles->Abandon();
    const auto named = rig_.Lines("unsettled usage");
    ASSERT_THAT(named, SizeIs(2));
    EXPECT_EQ(LogField(named[0], "usage"), "2");
    EXPECT_EQ(rig_.proxy.UnreadBytes(), 0);
    // Nothing is sent once it is abandoned.
    const std::size_t batches = rig_.store->UsageBatches();
    rig_.store->Failing(std::nullopt);
    cycles->Finish();
    EXPECT_EQ(rig_.store->UsageBatches(), batches);
}

TEST_F(ResetReadingTest, ANodeSwitchedBackFromCumulativeCountersChargesNothingTwice) {
    // What a run with cumulative counters left: users 1 and 2 charged up to 3 MiB each way
    // (6 MiB), in this run of the proxy.
    rig_.proxy.SetUptime(100s);
    for (int user : {1, 2}) rig_.proxy.AddTraffic(UserEmail(user), 3 * kMebibyte);
    {
        CumulativeReading cumulative(rig_.config, rig_.log.Logger(), rig_.store, rig_.store,
                                     rig_.proxy, rig_.changes, rig_.monitor, {.node = "node-1"});
        cumulative.Begin();
        cumulative.RunCycle();
        cumulative.Abandon();
    }
    ASSERT_EQ(rig_.store->Charged(UserKey(1)), 6.0);
    // Since: user 1 counted 1 MiB each way more.
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    auto cycles = reading();
    cycles->Prepare();
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 8.0);
    EXPECT_EQ(rig_.store->Charged(UserKey(2)), 6.0);
    EXPECT_THAT(rig_.Lines("counters read with reset from now on: what this node's cumulative "
                           "charges reached is taken off their first reading"),
                SizeIs(1));
    // Gone from the store: a later switch to cumulative counters finds nothing stale.
    EXPECT_FALSE(rig_.store->Record("node-1"));
    EXPECT_FALSE(rig_.store->Values("node-1"));
    // Read with reset from then on.
    rig_.proxy.AddTraffic(UserEmail(2), kMebibyte);
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(2)), 8.0);
}

}  // namespace
}  // namespace skerro::delivery::vless
