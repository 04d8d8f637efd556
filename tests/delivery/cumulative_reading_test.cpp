// The reading of cumulative counters, alone over a store and a proxy in memory: what each user
// counted since the values its charges reached is charged, once, whatever the store's answers;
// the proxy's counters are never zeroed; a new run of the proxy is told and charged whole.

#include "delivery/vless/accounting/cumulative/cumulative_reading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "journal/usage_journal.h"
#include "tests/delivery/parts_rig.h"
#include "tests/journal/journal_steps.h"
#include "tests/journal/test_files.h"
#include "tests/support/temp_directory.h"

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;
using testing::kMebibyte;
using testing::LogField;
using testing::UserEmail;
using testing::UserKey;
using testing::UserUUID;
using ::testing::SizeIs;

class CumulativeReadingTest : public ::testing::Test {
protected:
    std::unique_ptr<CumulativeReading> reading(CumulativeReading::Options options = {}) {
        options.node = "node-1";
        if (!options.proxyRestarted) options.proxyRestarted = [this] { ++restarts_; };
        return std::make_unique<CumulativeReading>(rig_.config, rig_.log.Logger(), rig_.store,
                                                   rig_.store, rig_.proxy, rig_.changes,
                                                   rig_.monitor, std::move(options));
    }

    PartsRig rig_{40};
    int restarts_ = 0;
};

TEST_F(CumulativeReadingTest, EachUserIsChargedWhatItCountedSinceItsLastChargeAndNothingIsZeroed) {
    rig_.proxy.SetUptime(100s);
    for (int user = 0; user < 40; ++user) rig_.proxy.AddTraffic(UserEmail(user), kMebibyte);
    auto cycles = reading({.batch = 16});
    cycles->RunCycle();
    for (int user = 0; user < 40; ++user) EXPECT_EQ(rig_.store->Charged(UserKey(user)), 2.0);
    EXPECT_EQ(rig_.store->CounterBatches(), 3u);
    EXPECT_EQ(rig_.proxy.UnreadBytes(), 40 * 2 * kMebibyte);
    const auto first = rig_.Lines("first reading of this node: counters charged whole");
    ASSERT_THAT(first, SizeIs(1));
    EXPECT_EQ(LogField(first[0], "users"), "40");
    EXPECT_EQ(LogField(first[0], "usage"), "80");

    rig_.proxy.AddTraffic(UserEmail(5), kMebibyte / 2);
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(5)), 3.0);
    EXPECT_EQ(rig_.store->Charged(UserKey(6)), 2.0);
    EXPECT_THAT(rig_.Lines("updated bandwidth usage"), SizeIs(41));
    EXPECT_EQ(restarts_, 0);
}

TEST_F(CumulativeReadingTest, ChargesTheStoreDidNotTakeAreChargedByTheNextCycle) {
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    rig_.store->LoseAnswers(1);  // applied, but the answer is lost
    auto cycles = reading();
    cycles->RunCycle();
    rig_.store->Failing(Error("redis: connection refused", ErrorCode::kUnavailable, true));
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    cycles->RunCycle();
    const auto waiting = rig_.Lines("charges wait for the next cycle");
    ASSERT_THAT(waiting, SizeIs(2));
    EXPECT_EQ(LogField(waiting[1], "users"), "1");
    rig_.store->Failing(std::nullopt);
    cycles->RunCycle();
    // The lost answer's charge stood; what came after was charged once.
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 4.0);
}

TEST_F(CumulativeReadingTest, UsersNotStoredAreNotChargedAndAUsedUpQuotaRemovesItsUser) {
    rig_.store->Unstore(UserKey(2));
    rig_.store->SetDaily(UserKey(3), "1.5");
    for (int user : {2, 3, 4}) rig_.proxy.AddTraffic(UserEmail(user), kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(2)), 0.0);
    EXPECT_EQ(rig_.store->Daily(UserKey(3)), "-0.5");
    EXPECT_FALSE(rig_.store->HasUser(UserUUID(3)));
    EXPECT_TRUE(rig_.store->HasUser(UserUUID(4)));
    EXPECT_THAT(rig_.Lines("bandwidth allotted limit reached, removing user..."), SizeIs(1));
}

TEST_F(CumulativeReadingTest, ANewRunOfTheProxyIsToldOnceAndItsCountersChargedWhole) {
    rig_.proxy.SetUptime(1000s);
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    rig_.proxy.Restart();
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte / 4);
    cycles->RunCycle();
    EXPECT_EQ(restarts_, 1);
    EXPECT_THAT(rig_.Lines("proxy restarted: what it counted since the last cycle is lost"),
                SizeIs(1));
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 2.5);
    cycles->RunCycle();
    EXPECT_EQ(restarts_, 1);
}

TEST_F(CumulativeReadingTest, WhatCountersReadWithResetLeftInTheJournalIsChargedBeforeTheFirstCycle) {
    testing::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    journal::WriteFile(path, journal::JournalWithDoubt({{1, UserUUID(8), UserKey(8), 3},
                                                        {2, UserUUID(9), UserKey(9), 5}},
                                                       {2}));
    auto opened = journal::UsageJournal::Open(path);
    ASSERT_TRUE(opened) << opened.error().message;
    std::shared_ptr<journal::UsageJournal> journal = *std::move(opened);
    auto cycles = reading({.leftover = std::make_unique<JournalDrain>(
                               rig_.log.Logger(), rig_.store, rig_.store, rig_.changes,
                               rig_.monitor, journal)});
    // Named as it is made: of unknown fate, never charged.
    EXPECT_THAT(rig_.Lines("unsettled usage"), SizeIs(1));
    cycles->Begin();
    EXPECT_EQ(rig_.store->Charged(UserKey(8)), 3.0);
    EXPECT_EQ(rig_.store->Charged(UserKey(9)), 0.0);
    cycles->Begin();
    EXPECT_EQ(rig_.store->Charged(UserKey(8)), 3.0);
}

}  // namespace
}  // namespace skerro::delivery::vless
