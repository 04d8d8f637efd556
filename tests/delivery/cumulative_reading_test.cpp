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

// A Monitor that keeps who another daemon holding the node is, and what went back.
class NodeRecorder final : public Monitor {
public:
    // Keeps the latest report: a name while another daemon holds the node, nothing once this one
    // has it. Set and read under the same lock, so a report from another thread can't be seen half
    // written.
    void NodeHeldElsewhere(std::optional<std::string> holder) override {
        std::lock_guard guard(lock_);
        holder_ = std::move(holder);
    }
    // Adds up over the cycles, so a test that checks one cycle's users must allow for those
    // reported before.
    void CountersWentBack(std::size_t users) override { wentBack_ += users; }
    std::optional<std::string> Holder() const {
        std::lock_guard guard(lock_);
        return holder_;
    }
    std::size_t WentBack() const { return wentBack_; }

private:
    mutable std::mutex lock_;
    std::optional<std::string> holder_;
    std::atomic<std::size_t> wentBack_ = 0;
};

// Readings made in one test share the rig's store and proxy, so a second reading meets what the
// first one left there, as another daemon on the same node would.
class CumulativeReadingTest : public ::testing::Test {
protected:
    // A reading of the rig's users that has begun: the node held, unless another holds it.
    std::unique_ptr<CumulativeReading> reading(CumulativeReading::Options options = {}) {
        options.node = "node-1";
        // Restarts are counted unless the test brings its own callback. The lambda holds the
        // fixture's address, so the reading must not outlive the fixture; one kept in a local of
        // the test body doesn't.
        if (!options.proxyRestarted) options.proxyRestarted = [this] { ++restarts_; };
        auto reading = std::make_unique<CumulativeReading>(rig_.config, rig_.log.Logger(),
                                                           rig_.store, rig_.store, rig_.proxy,
                                                           rig_.changes, monitor_, std::move(options));
        // Begin tries to take the node and charges what a journal left over, so both are done
        // before the test gets the reading. With two readings, the order in which they are made
        // therefore decides which one holds the node.
        reading->Begin();
        return reading;
    }

    PartsRig rig_{40};
    NodeRecorder monitor_;
    int restarts_ = 0;
};

TEST_F(CumulativeReadingTest, EachUserIsChargedWhatItCountedSinceItsLastChargeAndNothingIsZeroed) {
    rig_.proxy.SetUptime(100s);
    for (int user = 0; user < 40; ++user) rig_.proxy.AddTraffic(UserEmail(user), kMebibyte);
    // 40 users in batches of 16 go as 16, 16 and 8: three batches.
    auto cycles = reading({.batch = 16});
    cycles->RunCycle();
    for (int user = 0; user < 40; ++user) EXPECT_EQ(rig_.store->Charged(UserKey(user)), 2.0);
    EXPECT_EQ(rig_.store->CounterBatches(), 3u);
    // Traffic is added to a user's uplink and downlink alike, so 1 MiB here is a charge of 2.
    // After the charge the proxy still counts all 80 MiB.
    EXPECT_EQ(rig_.proxy.UnreadBytes(), 40 * 2 * kMebibyte);
    const auto first = rig_.Lines("first reading of this node: counters charged whole");
    ASSERT_THAT(first, SizeIs(1));
    EXPECT_EQ(LogField(first[0], "users"), "40");
    EXPECT_EQ(LogField(first[0], "usage"), "80");

    // Half a MiB on both counters adds 1 to the 2 charged before, while user 6 stays at 2. The log
    // then has 40 lines from the first cycle and one from this one.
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
    // The store has charged 2, but the reading can't know that: to it the charge is still waiting,
    // just like the one refused in the next cycle.
    cycles->RunCycle();
    rig_.store->Failing(Error("redis: connection refused", ErrorCode::kUnavailable, true));
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    cycles->RunCycle();
    const auto waiting = rig_.Lines("charges wait for the next cycle");
    ASSERT_THAT(waiting, SizeIs(2));
    EXPECT_EQ(LogField(waiting[1], "users"), "1");
    rig_.store->Failing(std::nullopt);
    // Both counters now stand at 2 MiB, while the store's values stand at 1 MiB since the lost
    // answer. The difference charges 2 more, 4 in all; charging again all that was never confirmed
    // would make it 6.
    cycles->RunCycle();
    // The lost answer's charge stood; what came after was charged once.
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 4.0);
}

TEST_F(CumulativeReadingTest, UsersNotStoredAreNotChargedAndAUsedUpQuotaRemovesItsUser) {
    rig_.store->Unstore(UserKey(2));
    // A charge of 2 against 1.5 leaves -0.5: the usage is charged in full and not cut off at zero,
    // and the user is removed for it.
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
    // The new run's counters stand at 0.25 MiB, below the 1 MiB reached in the old run, so a
    // difference between the two would be negative. Counted from zero they add 0.5, which makes
    // 2.5.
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
    // Record 1 holds 3 for user 8, record 2 holds 5 for user 9. The last argument puts record 2 in
    // doubt: it may have been charged already, so charging it could charge it twice.
    journal::WriteFile(path, journal::JournalWithDoubt({{1, UserUUID(8), UserKey(8), 3},
                                                        {2, UserUUID(9), UserKey(9), 5}},
                                                       {2}));
    auto opened = journal::UsageJournal::Open(path);
    ASSERT_TRUE(opened) << opened.error().message;
    std::shared_ptr<journal::UsageJournal> journal = *std::move(opened);
    auto drain = std::make_unique<JournalDrain>(rig_.log.Logger(), rig_.store, rig_.store,
                                                rig_.changes, rig_.monitor, journal);
    // Named as it is made: of unknown fate, never charged.
    EXPECT_THAT(rig_.Lines("unsettled usage"), SizeIs(1));
    // No cycle has run yet when the charge is checked: Begin, called by the helper, has drained
    // the journal.
    auto cycles = reading({.leftover = std::move(drain)});
    EXPECT_EQ(rig_.store->Charged(UserKey(8)), 3.0);
    EXPECT_EQ(rig_.store->Charged(UserKey(9)), 0.0);
    // A second Begin finds nothing left to drain, so user 8 stays at 3.
    cycles->Begin();
    EXPECT_EQ(rig_.store->Charged(UserKey(8)), 3.0);
}

TEST_F(CumulativeReadingTest, OnlyUsersWhoseCountersMovedGoToTheStoreTillItLostValues) {
    for (int user = 0; user < 40; ++user) rig_.proxy.AddTraffic(UserEmail(user), kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->CountersSent(), 40u);
    for (int user : {3, 7}) rig_.proxy.AddTraffic(UserEmail(user), kMebibyte);
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->CountersSent(), 42u);
    EXPECT_EQ(rig_.store->Charged(UserKey(3)), 4.0);
    // A store that went back to an older snapshot lost charges it had confirmed: the cycle that
    // finds it sends everyone again, which charges the lost ones again and nothing twice.
    const testing::FakeStore::Snapshot older = rig_.store->Contents();
    // Charged after the snapshot was taken, so these are the charges that going back to it loses.
    for (int user : {3, 8}) rig_.proxy.AddTraffic(UserEmail(user), kMebibyte);
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->CountersSent(), 44u);
    EXPECT_EQ(rig_.store->Charged(UserKey(3)), 6.0);
    rig_.store->GoBackTo(older);
    EXPECT_EQ(rig_.store->Charged(UserKey(3)), 4.0);
    // No counter has moved, yet a batch is sent, though empty: its answer shows that the store
    // went back. Without it a node with no traffic would not find the loss.
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->CountersSent(), 84u);  // the empty batch found it, then everyone
    // The snapshot holds 2 MiB per counter for user 3 and the proxy 3 MiB, so 2 is charged again:
    // 4 + 2 = 6. User 7's values match the proxy's, so sending it again adds nothing.
    EXPECT_EQ(rig_.store->Charged(UserKey(3)), 6.0);
    EXPECT_EQ(rig_.store->Charged(UserKey(8)), 4.0);
    EXPECT_EQ(rig_.store->Charged(UserKey(7)), 4.0);
    EXPECT_THAT(rig_.Lines("store lost charges it had confirmed: every user is charged again "
                           "from the values it kept"),
                SizeIs(1));
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->CountersSent(), 84u);
    // So does a cycle after a batch the store did not take.
    rig_.store->Failing(Error("redis: connection refused", ErrorCode::kUnavailable, true));
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    cycles->RunCycle();
    rig_.store->Failing(std::nullopt);
    cycles->RunCycle();
    // The refused batch counts as sent with its one user. After it the reading no longer knows
    // what the store holds, so all 40 go again.
    EXPECT_EQ(rig_.store->CountersSent(), 84u + 1 + 40);
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 4.0);
}

TEST_F(CumulativeReadingTest, AnotherDaemonHoldingTheNodeChargesNothingTillTheHolderLetsItGo) {
    Instance first = ThisInstance();
    Instance second = first;
    // Both readings live in this process and would otherwise have the same identity; another run
    // makes them two daemons.
    second.run = "second";
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    auto holder = reading({.instance = first});
    auto other = reading({.instance = second});
    const auto told = rig_.Lines("another daemon holds the node");
    ASSERT_THAT(told, SizeIs(1));
    EXPECT_EQ(LogField(told[0], "holder"), first.Text());
    EXPECT_EQ(LogField(told[0], "instance"), second.Text());
    EXPECT_EQ(monitor_.Holder(), first.Text());
    // Tries for the node again and is refused, so no batch reaches the store, though there is
    // traffic to charge.
    other->RunCycle();
    EXPECT_EQ(rig_.store->CounterBatches(), 0u);
    holder->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 2.0);
    // A rolling update: the holder stops and lets the node go; the other takes over at its
    // next cycle and charges only what was counted since.
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    // The traffic just added is left uncharged by the holder. The values it had reached are kept
    // in the store for the node, not in the reading, so the other one charges the 2 that came
    // since and not all 4.
    holder->Abandon();
    other->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 4.0);
    EXPECT_EQ(rig_.store->LeaseHolder("node-1"), second.Text());
    EXPECT_EQ(monitor_.Holder(), std::nullopt);
    // Told when the other reading began and not repeated by its refused cycle.
    EXPECT_THAT(rig_.Lines("another daemon holds the node"), SizeIs(1));
}

TEST_F(CumulativeReadingTest, ADaemonOfThisMachineThatEndedLeavesItsNodeAtOnce) {
    Instance ended = ThisInstance();
    ended.pid = 0x3FFFFFFF;  // no such process
    // Nothing here lets this lease go or waits for it to run out. The reading gets the node
    // because the holder's name is of this machine and its process is not running.
    ASSERT_TRUE(rig_.store->HoldNode("node-1", ended.Text(), NodeLease::kLength, ""));
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 2.0);
    EXPECT_THAT(rig_.Lines("another daemon holds the node"), SizeIs(0));
}

TEST_F(CumulativeReadingTest, ARestartDuringTheReadingDropsItAndTheNextCycleReadsTheNewRun) {
    rig_.proxy.SetUptime(1000s);
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);  // counted, then lost with the old run
    // A cycle asks for the proxy's figures before and after it queries the counters. The restart
    // falls between the two, so the counters belong to another run than the first figures, and the
    // reading must not be charged.
    rig_.proxy.RestartAfterNextSysStats();
    cycles->RunCycle();
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 2.0);
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte / 2);
    // The new run is charged whole: 0.5 MiB on both counters adds 1 to the 2 from before. The
    // restart was already told by the cycle that dropped its reading, so it isn't told again.
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 3.0);
    EXPECT_EQ(restarts_, 1);
    EXPECT_THAT(rig_.Lines("proxy restarted: what it counted since the last cycle is lost"),
                SizeIs(1));
}

TEST_F(CumulativeReadingTest, RestartsASecondApartBehindAKeptConnectionAreEachSeen) {
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        rig_.proxy.RestartInPlace();
        // The second new run reaches the same 0.25 MiB as the first. By their values the counters
        // would seem not to have moved, so the 0.5 is charged only if the restart itself is seen.
        rig_.proxy.AddTraffic(UserEmail(1), kMebibyte / 4);
        cycles->RunCycle();
        EXPECT_EQ(restarts_, restart);
        EXPECT_EQ(rig_.store->Charged(UserKey(1)), 2.0 + 0.5 * restart);
    }
    EXPECT_THAT(rig_.Lines("proxy restarted: what it counted since the last cycle is lost"),
                SizeIs(2));
}

TEST_F(CumulativeReadingTest, CountersAnotherReaderResetIsChargedWholeAndSaid) {
    rig_.proxy.AddTraffic(UserEmail(1), 4 * kMebibyte);
    rig_.proxy.AddTraffic(UserEmail(2), 4 * kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    // A panel reads with reset: what it took is its own; what comes after is charged.
    EXPECT_EQ(rig_.proxy.ReadWithReset("@nuvlat"), 16 * kMebibyte);
    // The counters now stand at 1 MiB, below the 4 MiB already charged, within the same run. They
    // are taken as counted from zero, which adds 2 to the 8 from before.
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    rig_.proxy.AddTraffic(UserEmail(2), kMebibyte);
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 10.0);
    EXPECT_EQ(rig_.store->Charged(UserKey(2)), 10.0);
    const auto said = rig_.Lines("counters went back: another reader resets them");
    ASSERT_THAT(said, SizeIs(1));
    EXPECT_EQ(LogField(said[0], "users"), "2");
    EXPECT_EQ(monitor_.WentBack(), 2u);
    // A reset by another reader must not pass for a restart: the proxy's run is still the same.
    EXPECT_EQ(restarts_, 0);
}

TEST_F(CumulativeReadingTest, ValuesLostAreTheBaseOfTheNextReadingAndSaid) {
    rig_.proxy.AddTraffic(UserEmail(1), 3 * kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    // The store forgets how far the node's counters were charged, but keeps the charges. Taking
    // the counters as new would charge user 1's first 6 a second time.
    rig_.store->DropValues("node-1");
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    rig_.proxy.AddTraffic(UserEmail(2), kMebibyte);
    cycles->RunCycle();
    // Nothing charged twice: what the reading holds is its base.
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 6.0);
    EXPECT_EQ(rig_.store->Charged(UserKey(2)), 0.0);
    const auto said =
        rig_.Lines("counter values of this node were lost: what its counters hold is not charged");
    ASSERT_THAT(said, SizeIs(1));
    EXPECT_EQ(LogField(said[0], "users"), "2");
    // User 1's counters hold 8 and user 2's hold 2. Of these 10, 6 were charged before; the other
    // 4 are given up so that nothing is charged twice.
    EXPECT_EQ(LogField(said[0], "usage"), "10");
    // Counted past the new base, so it is charged as usual.
    rig_.proxy.AddTraffic(UserEmail(2), kMebibyte);
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->Charged(UserKey(2)), 2.0);
}

TEST_F(CumulativeReadingTest, ChargesTooFewReplicasTookGoAgainUntilEnoughDo) {
    // One replica is wanted and none has the charge, so the store has applied it but the reading
    // may not take it as settled.
    rig_.store->Replicas(1, 0);
    rig_.proxy.AddTraffic(UserEmail(1), kMebibyte);
    auto cycles = reading();
    cycles->RunCycle();
    EXPECT_THAT(rig_.Lines("charges wait for a replica"), SizeIs(1));
    cycles->RunCycle();
    EXPECT_EQ(rig_.store->CountersSent(), 2u);
    rig_.store->Replicas(1, 1);
    cycles->RunCycle();
    cycles->RunCycle();
    // Sent once in each of the first three cycles; the fourth sends nothing, as a replica took the
    // third. Sending the same values again adds no charge, so the user stays at 2.
    EXPECT_EQ(rig_.store->CountersSent(), 3u);
    EXPECT_EQ(rig_.store->Charged(UserKey(1)), 2.0);
}

}  // namespace
}  // namespace skerro::delivery::vless
