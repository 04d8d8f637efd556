// The store stage of counters read with reset, part by part, over a store in memory: the
// settlement of each answer, the charger's batches, and the resender that sends a batch again
// under its identity until the store answers, or until enough replicas have it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "delivery/vless/accounting/reset/charger.h"
#include "delivery/vless/accounting/reset/resender.h"
#include "delivery/vless/accounting/reset/settlement.h"
#include "repository/user_key.h"
#include "tests/delivery/parts_rig.h"
#include "tests/support/eventually.h"

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::UserKey;
using testing::UserUUID;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A Monitor that counts the charges' outcomes and keeps the batches awaiting a replica.
class ChargeRecorder final : public Monitor {
public:
    void Charged(Charge outcome, double mebibytes, const Error*) override {
        std::lock_guard guard(lock_);
        charged_[static_cast<std::size_t>(outcome)] += mebibytes;
    }
    void AwaitingReplica(std::size_t batches) override { awaiting_ = batches; }
    double Mebibytes(Charge outcome) const {
        std::lock_guard guard(lock_);
        return charged_[static_cast<std::size_t>(outcome)];
    }
    std::size_t Awaiting() const { return awaiting_; }

private:
    mutable std::mutex lock_;
    double charged_[3] = {};
    std::atomic<std::size_t> awaiting_ = 0;
};

// The orders of users `users` with `usage` each, in hand in `ledger`, sent as one batch.
SentCharges sentBatch(Ledger& ledger, const std::vector<int>& users, double usage,
                      QuotaTest quota = QuotaTest::kTest) {
    SentCharges batch{.id = "0123456789abcdef0123456789abcdef:1", .sentAt = SecondsSinceEpoch(),
                      .orders = {}, .sentHere = std::chrono::steady_clock::now()};
    std::vector<Ledger::Id> ids;
    for (int user : users) {
        std::optional<Ledger::Opened> opened =
            ledger.Open(UserUUID(user), UserKey(user), usage, true);
        ids.push_back(opened->id);
        batch.orders.push_back({.usage = *std::move(opened), .quota = quota});
    }
    EXPECT_EQ(ledger.MarkSent(ids, batch.id, batch.sentAt), Ledger::Dispatch::kGo);
    return batch;
}

class SettlementTest : public ::testing::Test {
protected:
    PartsRig rig_;
    Ledger ledger_;
    ChargeRecorder monitor_;
    std::vector<std::string> usedUp_;
    Settlement settlement_{rig_.log.Logger(), ledger_, monitor_,
                           [this](const std::string& uuid) { usedUp_.push_back(uuid); }};
};

TEST_F(SettlementTest, EachAnswerSettlesCarriesOrNamesItsChargeAndTestsTheQuota) {
    using repository::Charge;
    const Error refused("ERR hash value is not a float", ErrorCode::kRefused, true);
    const Error lost("redis: connection reset", ErrorCode::kUnavailable, false);
    const Error nil("redis: nil", ErrorCode::kNotFound);
    domain::User user = repository::UserWithUUID(UserUUID(0));
    struct Case {
        const char* name;
        Charge answer;
        const char* message;  // the line it logs
        Monitor::Charge outcome;
        bool carried;  // else done with
        bool usedUp;
    };
    const std::vector<Case> cases = {
        {"charged, quota left", {user, std::nullopt, 5.0}, "updated bandwidth usage",
         Monitor::Charge::kApplied, false, false},
        {"charged, quota used up", {user, std::nullopt, 0.0}, "updated bandwidth usage",
         Monitor::Charge::kApplied, false, true},
        {"charged, the quota not read back", {user, nil, std::nullopt},
         "failed to update bandwidth", Monitor::Charge::kApplied, false, false},
        {"refused, the quota as it stands used up", {std::nullopt, refused, -1.0},
         "failed to update bandwidth", Monitor::Charge::kNotTaken, true, true},
        {"of unknown fate", {std::nullopt, lost, std::nullopt}, "unsettled usage",
         Monitor::Charge::kMaybeApplied, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartsRig rig;
        Ledger ledger;
        ChargeRecorder monitor;
        std::vector<std::string> usedUp;
        Settlement settlement(rig.log.Logger(), ledger, monitor,
                              [&](const std::string& uuid) { usedUp.push_back(uuid); });
        const SentCharges batch = sentBatch(ledger, {0}, 2.0);
        ledger.BeginCycle();
        EXPECT_EQ(settlement.Conclude(batch, {.charges = {c.answer}}),
                  Settlement::Concluded::kSettled);
        EXPECT_THAT(rig.Lines(c.message), SizeIs(1));
        EXPECT_EQ(monitor.Mebibytes(c.outcome), 2.0);
        EXPECT_EQ(ledger.CarriedUsage(), c.carried ? 2.0 : 0.0);
        EXPECT_EQ(usedUp.size(), c.usedUp ? 1u : 0u);
    }
}

TEST_F(SettlementTest, ABatchShortOfReplicasTestsTheQuotasAndSettlesNothing) {
    const SentCharges batch = sentBatch(ledger_, {0, 1}, 1.0);
    domain::User user = repository::UserWithUUID(UserUUID(0));
    const repository::BatchCharge answer{
        .charges = {{user, std::nullopt, 0.0}, {user, std::nullopt, 3.0}},
        .replicas = repository::ReplicaAcknowledgement{.asked = 1, .acknowledged = 0}};
    EXPECT_EQ(settlement_.Conclude(batch, answer), Settlement::Concluded::kAwaitingReplica);
    EXPECT_THAT(usedUp_, ElementsAre(UserUUID(0)));
    EXPECT_EQ(monitor_.Mebibytes(Monitor::Charge::kApplied), 0.0);
    // A quota test skipped for charges carried from an earlier cycle.
    const SentCharges carried = sentBatch(ledger_, {2}, 1.0, QuotaTest::kSkip);
    EXPECT_EQ(settlement_.Conclude(carried, {.charges = {{user, std::nullopt, -1.0}}}),
              Settlement::Concluded::kSettled);
    EXPECT_THAT(usedUp_, SizeIs(1));
}

// The charger and the resender over a store in memory, with the settlement between them.
class ChargerTest : public ::testing::Test {
protected:
    explicit ChargerTest(std::size_t users = 600) : rig_(static_cast<int>(users)) {}

    // Queues a charge of `usage` for each of the first `users` users.
    void submit(int users, double usage) {
        for (int user = 0; user < users; ++user) {
            std::optional<Ledger::Opened> opened =
                ledger_.Open(UserUUID(user), UserKey(user), usage, true);
            charger_.Submit({.usage = *std::move(opened), .quota = QuotaTest::kTest});
        }
    }

    PartsRig rig_;
    Ledger ledger_;
    ChargeRecorder monitor_;
    Settlement settlement_{rig_.log.Logger(), ledger_, monitor_, [](const std::string&) {}};
    Resender resender_{rig_.log.Logger(), rig_.store, ledger_, settlement_, monitor_};
    Charger charger_{rig_.store, ledger_, settlement_, resender_, {.workers = 4, .batch = 256}};
};

TEST_F(ChargerTest, ChargesGoInFullBatchesAndWaitIdleReturnsOnceEachHasItsOutcome) {
    submit(600, 0.5);
    charger_.WaitIdle();
    for (int user = 0; user < 600; ++user) EXPECT_EQ(rig_.store->Charged(UserKey(user)), 0.5);
    // At most 256 a batch: three, or a few more when a batch went early, its charges slow to come.
    EXPECT_GE(rig_.store->UsageBatches(), 3u);
    EXPECT_LE(rig_.store->UsageBatches(), 6u);
    EXPECT_EQ(monitor_.Mebibytes(Monitor::Charge::kApplied), 300.0);
    EXPECT_EQ(ledger_.CarriedUsage(), 0.0);
}

TEST_F(ChargerTest, ABatchWhoseAnswerIsLostIsSentAgainUnderItsIdentityUntilAnswered) {
    rig_.store->LoseAnswers(3);
    submit(10, 1.0);
    charger_.WaitIdle();
    resender_.WaitResolved();
    for (int user = 0; user < 10; ++user) EXPECT_EQ(rig_.store->Charged(UserKey(user)), 1.0);
    EXPECT_THAT(rig_.store->Marks(), SizeIs(1));
    EXPECT_EQ(rig_.store->UsageBatches(), 4u);
    EXPECT_THAT(rig_.Lines("sending charges again"), SizeIs(1));
}

TEST_F(ChargerTest, ABatchShortOfReplicasIsSentAgainUntilOneHasItAndChargedOnce) {
    rig_.store->Replicas(1, 0);
    submit(5, 1.0);
    charger_.WaitIdle();
    ASSERT_TRUE(Eventually([&] { return monitor_.Awaiting() == 1; }, 5s));
    EXPECT_THAT(rig_.Lines("charges wait for a replica"), SizeIs(1));
    ASSERT_TRUE(Eventually([&] { return rig_.store->UsageBatches() >= 3; }, 5s));
    rig_.store->Replicas(1, 1);
    resender_.WaitResolved();
    EXPECT_EQ(monitor_.Awaiting(), 0u);
    for (int user = 0; user < 5; ++user) EXPECT_EQ(rig_.store->Charged(UserKey(user)), 1.0);
    EXPECT_EQ(monitor_.Mebibytes(Monitor::Charge::kApplied), 5.0);
}

}  // namespace
}  // namespace skerro::delivery::vless
