// The reading of counters with reset, alone over a store and a proxy in memory: each counter read
// and zeroed is charged once, whatever the store's answers; what cannot be charged is carried,
// sent again, or named.

#include "delivery/vless/accounting/reset/reset_reading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/delivery/parts_rig.h"

namespace skerro::delivery::vless {
namespace {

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
            rig_.config, rig_.log.Logger(), rig_.store, rig_.store, rig_.proxy, rig_.changes,
            rig_.monitor, ResetReading::Options{.journal = nullptr, .charging = {.batch = batch}});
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
    rig_.store->Failing(Error("redis: connection refused", ErrorCode::kUnavailable, true));
    for (int user : {5, 6}) rig_.proxy.AddTraffic(UserEmail(user), kMebibyte);
    auto cycles = reading();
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

}  // namespace
}  // namespace skerro::delivery::vless
