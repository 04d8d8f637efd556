// The ledger over a journal: what a restart finds of usage read and not settled, whatever the
// moment the process ended.

#include "delivery/vless/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/journal/test_files.h"

namespace skerro::delivery::vless {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using State = Ledger::State;

// A ledger over the journal at `path`, as a start of the daemon makes it.
std::unique_ptr<Ledger> start(const std::string& path) {
    auto journal = journal::UsageJournal::Open(path);
    EXPECT_TRUE(journal.has_value()) << journal.error().message;
    return std::make_unique<Ledger>(std::shared_ptr<journal::UsageJournal>(*std::move(journal)));
}

// What a start charges first: usage carried, from the journal or from earlier cycles.
std::vector<std::pair<std::string, double>> chargedFirst(Ledger& ledger) {
    std::vector<std::pair<std::string, double>> found;
    for (const Ledger::Opened& usage : ledger.ReopenCarriedBefore(ledger.BeginCycle())) {
        found.emplace_back(usage.key, usage.usage);
    }
    return found;
}

TEST(LedgerJournalTest, ARestartChargesWhatWasNeverSentAndNamesWhatMayHaveBeen) {
    journal::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    {
        auto ledger = start(path);
        auto inHand = ledger->Open("u1", "k1", 1.5, true);
        auto sent = ledger->Open("u2", "k2", 2, true);
        auto refused = ledger->Open("u3", "k3", 3, true);
        auto answered = ledger->Open("u4", "k4", 4, true);
        ASSERT_TRUE(inHand && sent && refused && answered);
        const Ledger::Id batch[] = {sent->id, refused->id, answered->id};
        ASSERT_TRUE(ledger->MarkSent(batch));
        ledger->Carry(refused->id);
        ledger->Settle(answered->id);
        // The process ends here, as a kill would end it: nothing more is written.
    }
    auto ledger = start(path);
    EXPECT_THAT(
        ledger->TakeUnsettledAtStart(),
        ElementsAre(AllOf(Field(&Ledger::Entry::uuid, "u2"), Field(&Ledger::Entry::usage, 2.0),
                          Field(&Ledger::Entry::state, State::kSent))));
    EXPECT_THAT(ledger->TakeUnsettledAtStart(), IsEmpty());
    EXPECT_THAT(chargedFirst(*ledger),
                UnorderedElementsAre(std::pair<std::string, double>{"k1", 1.5},
                                     std::pair<std::string, double>{"k3", 3}));

    // The usage that may have reached the store was named once and is gone for good.
    ledger.reset();
    ledger = start(path);
    EXPECT_THAT(ledger->TakeUnsettledAtStart(), IsEmpty());
}

TEST(LedgerJournalTest, CarriedUsageTakenIntoANewChargeIsNeverFoundTwice) {
    journal::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    {
        auto ledger = start(path);
        ledger->BeginCycle();
        auto first = ledger->Open("u1", "k1", 1, true);
        ASSERT_TRUE(first);
        const Ledger::Id batch[] = {first->id};
        ASSERT_TRUE(ledger->MarkSent(batch));
        ledger->Carry(first->id);
        // The next cycle's charge of the same user takes the carried usage over.
        ledger->BeginCycle();
        auto second = ledger->Open("u1", "k1", 2, true);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->usage, 3);
    }
    auto ledger = start(path);
    EXPECT_THAT(chargedFirst(*ledger), ElementsAre(std::pair<std::string, double>{"k1", 3}));
}

TEST(LedgerJournalTest, TwoRefusalsOfOneUserAreCarriedAsOne) {
    journal::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    {
        auto ledger = start(path);
        // Carried usage charged alone at the end of a cycle, and a new charge of the same user
        // in the same batch: both refused.
        auto first = ledger->Open("u1", "k1", 1, true);
        ASSERT_TRUE(first);
        const Ledger::Id one[] = {first->id};
        ASSERT_TRUE(ledger->MarkSent(one));
        ledger->Carry(first->id);
        ASSERT_THAT(chargedFirst(*ledger), ElementsAre(std::pair<std::string, double>{"k1", 1}));
        auto second = ledger->Open("u1", "k1", 2, true);
        ASSERT_TRUE(second);
        const Ledger::Id both[] = {first->id, second->id};
        ASSERT_TRUE(ledger->MarkSent(both));
        ledger->Carry(first->id);
        ledger->Carry(second->id);
        EXPECT_EQ(ledger->CarriedUsage(), 3);
    }
    auto ledger = start(path);
    EXPECT_THAT(chargedFirst(*ledger), ElementsAre(std::pair<std::string, double>{"k1", 3}));
}

TEST(LedgerJournalTest, AClosedLedgerSendsNothingAndKeepsEverythingForTheNextStart) {
    journal::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    {
        auto ledger = start(path);
        auto read = ledger->Open("u1", "k1", 5, true);
        ASSERT_TRUE(read);
        EXPECT_THAT(ledger->Close(), ElementsAre(Field(&Ledger::Entry::usage, 5.0)));
        const Ledger::Id batch[] = {read->id};
        EXPECT_FALSE(ledger->MarkSent(batch));
    }
    auto ledger = start(path);
    EXPECT_THAT(ledger->TakeUnsettledAtStart(), IsEmpty());
    EXPECT_THAT(chargedFirst(*ledger), ElementsAre(std::pair<std::string, double>{"k1", 5}));
}

}  // namespace
}  // namespace skerro::delivery::vless
