// The ledger over a journal: what a restart finds of usage read and not settled, whatever the
// moment the process ended.

#include "delivery/vless/accounting/reset/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/journal/journal_steps.h"
#include "tests/journal/test_files.h"
#include "tests/support/temp_directory.h"

namespace skerro::delivery::vless {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using State = Ledger::State;

// A ledger over the journal at `path`, as a start of the daemon makes it.
std::unique_ptr<Ledger> start(const std::string& path) {
    auto journal = journal::UsageJournal::Open(path);
    EXPECT_TRUE(journal.has_value()) << journal.error().message;
    return std::make_unique<Ledger>(std::shared_ptr<journal::UsageJournal>(*std::move(journal)));
}

// Marks `ids` sent in a batch of the given identity, sent at second 1000.
Ledger::Dispatch send(Ledger& ledger, std::vector<Ledger::Id> ids, const std::string& batch) {
    return ledger.MarkSent(ids, batch, 1000);
}

// The entries a start names as of unknown fate, by UUID.
std::vector<std::string> namedAtStart(Ledger& ledger) {
    std::vector<std::string> named;
    ledger.NameUnsettledAtStart([&](const Ledger::Entry& entry) { named.push_back(entry.uuid); });
    return named;
}

// What a start charges first: usage carried, from the journal or from earlier cycles.
std::vector<std::pair<std::string, double>> chargedFirst(Ledger& ledger) {
    std::vector<std::pair<std::string, double>> found;
    for (const Ledger::Opened& usage : ledger.ReopenCarriedBefore(ledger.BeginCycle())) {
        found.emplace_back(usage.key, usage.usage);
    }
    return found;
}

TEST(LedgerJournalTest, ARestartSendsAgainWhatWasSentAndChargesWhatWasNeverSent) {
    testing::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    {
        auto ledger = start(path);
        auto inHand = ledger->Open("u1", "k1", 1.5, true);
        auto sent = ledger->Open("u2", "k2", 2, true);
        auto refused = ledger->Open("u3", "k3", 3, true);
        auto answered = ledger->Open("u4", "k4", 4, true);
        ASSERT_TRUE(inHand && sent && refused && answered);
        ASSERT_EQ(send(*ledger, {sent->id, refused->id, answered->id}, "batch-a"),
                  Ledger::Dispatch::kGo);
        ledger->Carry(refused->id);
        ledger->Settle(answered->id);
        // The process ends here, as a kill would end it: nothing more is written.
    }
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run));
        auto ledger = start(path);
        EXPECT_THAT(namedAtStart(*ledger), IsEmpty());
        // The batch goes again as it was: the same identity, the same amount.
        const std::vector<Ledger::SentBatch> batches = ledger->TakeUnresolvedAtStart();
        ASSERT_THAT(batches, ElementsAre(AllOf(Field(&Ledger::SentBatch::id, "batch-a"),
                                               Field(&Ledger::SentBatch::sentAt, 1000))));
        ASSERT_THAT(batches[0].entries, ElementsAre(Field(&Ledger::Opened::usage, 2.0)));
        EXPECT_THAT(ledger->TakeUnresolvedAtStart(), IsEmpty());
        EXPECT_THAT(chargedFirst(*ledger),
                    UnorderedElementsAre(std::pair<std::string, double>{"k1", 1.5},
                                         std::pair<std::string, double>{"k3", 3}));
        // Unanswered again at the first start; answered at the second.
        if (run == 2) ledger->Settle(batches[0].entries[0].id);
    }
    auto ledger = start(path);
    EXPECT_THAT(ledger->TakeUnresolvedAtStart(), IsEmpty());
}

TEST(LedgerJournalTest, UsageOfUnknownFateIsNamedOnceAndNeverCharged) {
    testing::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    // As a compaction after damage left it: two entries, one whose fate the damage hid.
    journal::WriteFile(path,
                       journal::JournalWithDoubt({{1, "u1", "k1", 1}, {2, "u2", "k2", 2}}, {2}));
    {
        auto ledger = start(path);
        EXPECT_THAT(ledger->TakeUnresolvedAtStart(), IsEmpty());
        EXPECT_THAT(namedAtStart(*ledger), ElementsAre("u2"));
        EXPECT_THAT(namedAtStart(*ledger), IsEmpty());
        EXPECT_THAT(chargedFirst(*ledger), ElementsAre(std::pair<std::string, double>{"k1", 1}));
    }
    auto ledger = start(path);
    EXPECT_THAT(namedAtStart(*ledger), IsEmpty());
}

TEST(LedgerJournalTest, CarriedUsageTakenIntoANewChargeIsNeverFoundTwice) {
    testing::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    {
        auto ledger = start(path);
        ledger->BeginCycle();
        auto first = ledger->Open("u1", "k1", 1, true);
        ASSERT_TRUE(first);
        ASSERT_EQ(send(*ledger, {first->id}, "b1"), Ledger::Dispatch::kGo);
        ledger->Carry(first->id);
        // The next cycle's charge of the same user takes the carried usage over, and its
        // second counter joins it.
        ledger->BeginCycle();
        auto second = ledger->Open("u1", "k1", 2, true);
        ASSERT_TRUE(second);
        ledger->Add(*second, 0.5);
        EXPECT_EQ(second->usage, 3.5);
    }
    auto ledger = start(path);
    EXPECT_THAT(chargedFirst(*ledger), ElementsAre(std::pair<std::string, double>{"k1", 3.5}));
}

TEST(LedgerJournalTest, TwoRefusalsOfOneUserAreCarriedAsOne) {
    testing::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    {
        auto ledger = start(path);
        // Carried usage charged alone at the end of a cycle, and a new charge of the same user
        // in the same batch: both refused.
        auto first = ledger->Open("u1", "k1", 1, true);
        ASSERT_TRUE(first);
        ASSERT_EQ(send(*ledger, {first->id}, "b1"), Ledger::Dispatch::kGo);
        ledger->Carry(first->id);
        ASSERT_THAT(chargedFirst(*ledger), ElementsAre(std::pair<std::string, double>{"k1", 1}));
        auto second = ledger->Open("u1", "k1", 2, true);
        ASSERT_TRUE(second);
        ASSERT_EQ(send(*ledger, {first->id, second->id}, "b2"), Ledger::Dispatch::kGo);
        ledger->Carry(first->id);
        ledger->Carry(second->id);
        EXPECT_EQ(ledger->CarriedUsage(), 3);
    }
    auto ledger = start(path);
    EXPECT_THAT(chargedFirst(*ledger), ElementsAre(std::pair<std::string, double>{"k1", 3}));
}

TEST(LedgerJournalTest, AClosedLedgerSendsNothingAndKeepsEverythingForTheNextStart) {
    testing::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    {
        auto ledger = start(path);
        auto read = ledger->Open("u1", "k1", 5, true);
        ASSERT_TRUE(read);
        const Ledger::Unsettled unsettled = ledger->Close();
        EXPECT_EQ(unsettled.kept, 1u);
        EXPECT_THAT(unsettled.unheld, IsEmpty());
        EXPECT_EQ(send(*ledger, {read->id}, "b1"), Ledger::Dispatch::kClosed);
    }
    auto ledger = start(path);
    EXPECT_THAT(ledger->TakeUnresolvedAtStart(), IsEmpty());
    EXPECT_THAT(chargedFirst(*ledger), ElementsAre(std::pair<std::string, double>{"k1", 5}));
}

TEST(LedgerJournalTest, AJournalThatCannotHoldABatchKeepsItUnsentAndNamesWhatItLacks) {
    testing::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    std::vector<Error> told;
    {
        auto journal = journal::UsageJournal::Open(path);
        ASSERT_TRUE(journal.has_value());
        Ledger ledger(std::shared_ptr<journal::UsageJournal>(*std::move(journal)),
                      [&](const Error& error) { told.push_back(error); });
        auto held = ledger.Open("u1", "k1", 1, true);
        ASSERT_TRUE(held);
        {
            // A full disk: nothing more goes into the journal.
            journal::FileSizeLimit full(std::filesystem::file_size(path));
            auto unheld = ledger.Open("u2", "k2", 2, true);
            ASSERT_TRUE(unheld);
            EXPECT_EQ(send(ledger, {held->id, unheld->id}, "b1"), Ledger::Dispatch::kNotJournaled);
            ledger.Carry(held->id);
            ledger.Carry(unheld->id);
            ledger.Open("u3", "k3", 3, true);
        }
        // Told once, however many records it refused.
        EXPECT_THAT(told, SizeIs(1));
        const Ledger::Unsettled unsettled = ledger.Close();
        EXPECT_EQ(unsettled.kept, 1u);
        EXPECT_THAT(
            unsettled.unheld,
            UnorderedElementsAre(
                AllOf(Field(&Ledger::Entry::uuid, "u2"), Field(&Ledger::Entry::usage, 2.0)),
                AllOf(Field(&Ledger::Entry::uuid, "u3"), Field(&Ledger::Entry::usage, 3.0))));
    }
    // What the journal held is charged once, as never sent; nothing was sent twice.
    auto ledger = start(path);
    EXPECT_THAT(ledger->TakeUnresolvedAtStart(), IsEmpty());
    EXPECT_THAT(chargedFirst(*ledger), ElementsAre(std::pair<std::string, double>{"k1", 1}));
}

}  // namespace
}  // namespace skerro::delivery::vless
