// The journal's records as Open replays them: each operation, compaction, and many writers.

#include "journal/usage_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "journal/header.h"
#include "journal/record.h"
#include "tests/journal/journal_steps.h"
#include "tests/journal/test_files.h"
#include "tests/support/temp_directory.h"

namespace skerro::journal {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDirectory;

// Writes `steps` to a new journal at `path` and closes it.
void writeSteps(const std::string& path, const std::vector<Step>& steps) {
    // A journal already at `path` is continued, not replaced, which the tests use to add steps to
    // earlier records. A failed ASSERT leaves only this helper, so callers open the journal again
    // and check it themselves.
    auto journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);
    for (const Step& step : steps) Must(step(*journal));
}

// Writes `records` as they stand, after the header, to a new file at `path`: records that no
// operation writes any more, or that only a compaction writes.
void writeRecords(const std::string& path, const std::vector<Record>& records) {
    // WriteFile replaces what was at `path`, so the file holds exactly the header and these
    // records, in the given order.
    std::string bytes(kHeader);
    for (const Record& record : records) AppendRecord(bytes, record);
    WriteFile(path, bytes);
}

// Each case is replayed twice: from the records as the operations wrote them, and from those that
// a compaction wrote in their place. Both must give the same entries and next id.
TEST(UsageJournal, ReplaysEachOperation) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<Entry> entries;
        std::uint64_t nextId;
        // Empty by default, so that most cases can leave it out and start from no file at all.
        std::vector<Record> earlier{};  // in the file before the steps, see writeRecords
    };
    const std::string b1 = BatchId(1);
    const std::string b2 = BatchId(0xfeed);
    // The raw counterpart of ReadStep for the `earlier` records, with uuid, key and usage all made
    // from the id.
    const auto read = [](std::uint64_t id, std::vector<std::uint64_t> merged = {}) {
        const std::string n = std::to_string(id);
        return Record{.kind = RecordKind::kRead,
                      .id = id,
                      .uuid = "u" + n,
                      .key = "k" + n,
                      .usage = static_cast<double>(id),
                      .ids = std::move(merged)};
    };
    // A record that puts an entry in doubt. It names only the id and leaves state, batch and time
    // as earlier records set them.
    const auto doubtful = [](std::uint64_t id) {
        return Record{.kind = RecordKind::kDoubtful, .id = id};
    };
    // The next id is one above the highest id named by any record, even one that names no entry:
    // settling 7 gives 8, a batch of {9, 1} gives 10, a merge of 10 gives 11, and doubtful(7)
    // gives 8. In the last case the steps name the doubtful entries 1, 2, 3 and 6 by a batch, a
    // carry, a merge and a settle, so only entry 4 stays in doubt.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, 1},
        {"a read is in hand", {ReadStep(1, "u1", "k1", 1.5)}, {{1, "u1", "k1", 1.5, kInHand}}, 2},
        {"sent and carried",
         {ReadStep(1, "u1", "k1", 1), ReadStep(2, "u2", "k2", 2), SentStep({1, 2}, b1, 100),
          CarriedStep(2)},
         {{1, "u1", "k1", 1, kSent, b1, 100}, {2, "u2", "k2", 2, kCarried}},
         3},
        {"settled is gone",
         {ReadStep(1, "u1", "k1", 1), ReadStep(2, "u2", "k2", 2), SentStep({1}, b1, 100),
          SettledStep(1)},
         {{2, "u2", "k2", 2, kInHand}},
         3},
        {"each batch keeps its identity and time",
         {ReadStep(1, "u1", "k1", 1), ReadStep(2, "u2", "k2", 2), ReadStep(3, "u3", "k3", 3),
          SentStep({3, 1}, b1, 100), SentStep({2}, b2, 101)},
         {{1, "u1", "k1", 1, kSent, b1, 100},
          {2, "u2", "k2", 2, kSent, b2, 101},
          {3, "u3", "k3", 3, kSent, b1, 100}},
         4},
        {"a carried entry sent again goes in its new batch",
         {ReadStep(1, "u1", "k1", 1), SentStep({1}, b1, 100), CarriedStep(1),
          SentStep({1}, b2, 160)},
         {{1, "u1", "k1", 1, kSent, b2, 160}},
         2},
        {"a read takes over what it merged",
         {ReadStep(1, "u1", "k1", 2), SentStep({1}, b1, 100), CarriedStep(1),
          ReadStep(2, "u2", "k2", 1), CarriedStep(2), ReadStep(3, "u1", "k1", 5, {1})},
         {{2, "u2", "k2", 1, kCarried}, {3, "u1", "k1", 5, kInHand}},
         4},
        {"a settled unknown id changes nothing but is never given out again",
         {ReadStep(1, "u1", "k1", 1), SettledStep(7)},
         {{1, "u1", "k1", 1, kInHand}},
         8},
        {"a carried unknown id changes nothing but is never given out again",
         {ReadStep(1, "u1", "k1", 1), CarriedStep(8)},
         {{1, "u1", "k1", 1, kInHand}},
         9},
        {"a sent unknown id changes nothing but is never given out again",
         {ReadStep(1, "u1", "k1", 1), SentStep({9, 1}, b1, 100)},
         {{1, "u1", "k1", 1, kSent, b1, 100}},
         10},
        {"a merged unknown id changes nothing but is never given out again",
         {ReadStep(1, "u1", "k1", 1), ReadStep(2, "u2", "k2", 2, {10})},
         {{1, "u1", "k1", 1, kInHand}, {2, "u2", "k2", 2, kInHand}},
         11},
        {"settling everything keeps the ids moving on",
         {ReadStep(5, "u5", "k5", 1), SettledStep(5)},
         {},
         6},
        {"a key and usage of any bytes and value",
         {ReadStep(1, "", "\0\xff\n key"s, 0.1), ReadStep(2, "u2", "", 1e-300)},
         {{1, "", "\0\xff\n key"s, 0.1, kInHand}, {2, "u2", "", 1e-300, kInHand}},
         3},
        {"doubtful entries of every state",
         {},
         {{1, "u1", "k1", 1, kSent, b1, 100, true},
          {2, "u2", "k2", 2, kCarried, "", 0, true},
          {3, "u3", "k3", 3, kInHand, "", 0, true},
          {4, "u4", "k4", 4, kInHand}},
         8,
         {read(1),
          read(2),
          read(3),
          read(4),
          {.kind = RecordKind::kBatchSent, .ids = {1, 2}, .batch = b1, .sentAt = 100},
          {.kind = RecordKind::kCarried, .id = 2},
          doubtful(1),
          doubtful(2),
          doubtful(3),
          doubtful(7)}},
        {"a record naming a doubtful entry clears the doubt",
         {SentStep({1}, b2, 200), CarriedStep(2), ReadStep(5, "u5", "k5", 5, {3}), SettledStep(6)},
         {{1, "u1", "k1", 1, kSent, b2, 200},
          {2, "u2", "k2", 2, kCarried},
          {4, "u4", "k4", 4, kInHand, "", 0, true},
          {5, "u5", "k5", 5, kInHand}},
         7,
         {read(1),
          read(2),
          read(3),
          read(4),
          read(6),
          {.kind = RecordKind::kBatchSent, .ids = {1, 2}, .batch = b1, .sentAt = 100},
          doubtful(1),
          doubtful(2),
          doubtful(3),
          doubtful(4),
          doubtful(6)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        const std::string path = dir.File("journal");
        // Must come before the steps, which then continue this file. Written afterwards, it would
        // replace them.
        if (!c.earlier.empty()) writeRecords(path, c.earlier);
        writeSteps(path, c.steps);
        auto journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        EXPECT_EQ(journal->Recovery().entries, c.entries);
        EXPECT_EQ(journal->Recovery().nextId, c.nextId);
        EXPECT_THAT(journal->Recovery().problems, IsEmpty());

        // A compaction writes the same state in its own records.
        Must(journal->Compact());
        journal.reset();
        journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        EXPECT_EQ(journal->Recovery().entries, c.entries);
        // With entry 1 left and id 7 settled, the next id must still be 8. Worked out from the
        // remaining entries it would fall back to 2, and ids already used would be given out
        // again.
        EXPECT_EQ(journal->Recovery().nextId, c.nextId);
        EXPECT_THAT(journal->Recovery().problems, IsEmpty());
    }
}

TEST(UsageJournal, GoesOnAfterEachReopening) {
    TempDirectory dir;
    const std::string path = dir.File("journal");
    writeSteps(path, {ReadStep(1, "u1", "k1", 1), ReadStep(2, "u2", "k2", 2)});
    // The second session names entries that only the first one wrote, so it depends on the state
    // recovered from the file and on appending behind it.
    writeSteps(path, {SentStep({1}, BatchId(1), 100), SettledStep(2), ReadStep(3, "u3", "k3", 3)});
    auto journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);
    EXPECT_THAT(journal->Recovery().entries,
                ElementsAre(Entry{1, "u1", "k1", 1, kSent, BatchId(1), 100},
                            Entry{3, "u3", "k3", 3, kInHand}));
    EXPECT_EQ(journal->Recovery().nextId, 4u);
    // After an opening that wrote nothing new, the size must already count the records found in
    // the file.
    EXPECT_EQ(journal->Size(), std::filesystem::file_size(path));
}

TEST(UsageJournal, OneProcessAtATime) {
    TempDirectory dir;
    const std::string path = dir.File("journal");
    // Held open during the second attempt, since the lock lasts as long as the journal object.
    auto first = MustOpen(path);
    // The refusal also applies within one process. A lock that belongs to the process as a whole
    // would let this second opening through.
    auto second = UsageJournal::Open(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "lock " + path + ": in use by another process");
    first.reset();
    // Closing the first journal gave the lock back, so the path can be opened again at once.
    EXPECT_NE(MustOpen(path), nullptr);
}

TEST(UsageJournal, AFailedWriteLeavesNoPartOfItsRecord) {
    TempDirectory dir;
    const std::string path = dir.File("journal");
    auto journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);
    Must(journal->Read(1, "u1", "k1", 1, {}));
    const std::uint64_t size = journal->Size();
    {
        // Half a record fits: the kernel writes that much, then refuses the rest.
        FileSizeLimit limit(size + 20);
        auto failed = journal->Read(2, "u2", "k2", 2, {});
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message, "write " + path + ": File too large");
    }
    // The 20 bytes that did get written must be cut off again, in the journal's own count and in
    // the file. Otherwise the next record would follow half a record and the replay would have to
    // skip it.
    EXPECT_EQ(journal->Size(), size);
    EXPECT_EQ(std::filesystem::file_size(path), size);
    // Id 3 and not 2, so that the replay below would show any trace of the failed read.
    Must(journal->Read(3, "u3", "k3", 3, {}));
    journal.reset();

    journal = MustOpen(path);
    EXPECT_THAT(journal->Recovery().entries,
                ElementsAre(Entry{1, "u1", "k1", 1, kInHand}, Entry{3, "u3", "k3", 3, kInHand}));
    EXPECT_THAT(journal->Recovery().problems, IsEmpty());
}

TEST(UsageJournalCompaction, ShrinksTheFileAndKeepsEveryEntry) {
    TempDirectory dir;
    const std::string path = dir.File("journal");
    auto journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);
    // 300 charges, sent in three batches of 100; a tenth stays sent, a tenth is carried, the
    // rest settle.
    std::vector<std::uint64_t> ids;
    std::vector<Entry> expected;
    // Ids start at 1, so 1 is subtracted first: 1 to 100 give 0 and 101 to 200 give 1. Without
    // that, id 100 would count towards the batch after its own.
    const auto batchOf = [](std::uint64_t id) { return (id - 1) / 100; };
    for (std::uint64_t id = 1; id <= 300; ++id) {
        const std::string n = std::to_string(id);
        Must(journal->Read(id, "uuid-" + n, "key-" + n, id * 0.5, {}));
        ids.push_back(id);
        if (id % 100 == 0) {
            // At ids 100, 200 and 300 the last hundred ids are just those read since the previous
            // batch.
            Must(journal->Sent(std::span(ids).last(100), BatchId(batchOf(id)),
                               1'700'000'000 + static_cast<std::int64_t>(batchOf(id))));
        }
    }
    for (std::uint64_t id : ids) {
        const std::string n = std::to_string(id);
        // Of each ten ids, the one ending in 0 stays sent, the one ending in 5 is carried and the
        // other eight settle. That leaves 30 sent and 30 carried out of 300.
        if (id % 10 == 0) {
            expected.push_back({id, "uuid-" + n, "key-" + n, id * 0.5, kSent, BatchId(batchOf(id)),
                                1'700'000'000 + static_cast<std::int64_t>(batchOf(id))});
        } else if (id % 10 == 5) {
            Must(journal->Carried(id));
            expected.push_back({id, "uuid-" + n, "key-" + n, id * 0.5, kCarried});
        } else {
            Must(journal->Settled(id));
        }
    }
    Must(journal->Read(301, "uuid-301", "key-301", 7, {}));
    expected.push_back({301, "uuid-301", "key-301", 7, kInHand});

    const std::uint64_t before = journal->Size();
    Must(journal->Compact());
    // 61 of 301 entries remain and the settled ones need no records any more, so the file must
    // fall below a third of its size.
    EXPECT_LT(journal->Size(), before / 3);
    EXPECT_EQ(journal->Size(), std::filesystem::file_size(path));
    EXPECT_THAT(dir.Names(), ElementsAre("journal"));

    // Records after the compaction go to the new file.
    Must(journal->Read(302, "uuid-5", "key-5", 9, std::vector<std::uint64_t>{5}));
    Must(journal->Settled(10));
    EXPECT_EQ(journal->Size(), std::filesystem::file_size(path));
    journal.reset();
    // Entry 5 was merged into 302 and entry 10 settled, so both go. Adding 302 at the end keeps
    // the list in order of id.
    std::erase_if(expected, [](const Entry& entry) { return entry.id == 5 || entry.id == 10; });
    expected.push_back({302, "uuid-5", "key-5", 9, kInHand});

    journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);
    EXPECT_EQ(journal->Recovery().entries, expected);
    EXPECT_EQ(journal->Recovery().nextId, 303u);
    EXPECT_THAT(journal->Recovery().problems, IsEmpty());
}

TEST(UsageJournalCompaction, KeepsTheNextIdWhenNothingIsLeft) {
    TempDirectory dir;
    const std::string path = dir.File("journal");
    // Both entries are settled before the compaction, so no entry is left from which the next id
    // could be worked out. It has to be recorded by itself.
    writeSteps(path, {ReadStep(1, "u1", "k1", 1), ReadStep(9, "u9", "k9", 1), SettledStep(1),
                      SettledStep(9), [](UsageJournal& journal) { return journal.Compact(); }});
    // Compacted twice: the second time from what the first one wrote.
    writeSteps(path, {[](UsageJournal& journal) { return journal.Compact(); }});
    auto journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);
    EXPECT_THAT(journal->Recovery().entries, IsEmpty());
    // One above 9, the highest id ever read, and the same after both compactions.
    EXPECT_EQ(journal->Recovery().nextId, 10u);
}

TEST(UsageJournalCompaction, ACompactionCutShortLeavesNothingBehind) {
    TempDirectory dir;
    const std::string path = dir.File("journal");
    writeSteps(path, {ReadStep(1, "u1", "k1", 1)});
    // Stands for a crash before the new file took the journal's place: the old journal is still
    // whole, and the unfinished file lies beside it.
    WriteFile(path + ".compacting", "half a new file");
    auto journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);
    EXPECT_THAT(journal->Recovery().entries, ElementsAre(Entry{1, "u1", "k1", 1, kInHand}));
    // Opening removed the unfinished file and took the entry from the journal alone.
    EXPECT_THAT(dir.Names(), ElementsAre("journal"));
}

TEST(UsageJournal, ManyWritersLeaveEveryRecordWhole) {
    constexpr std::uint64_t kWriters = 4;
    constexpr std::uint64_t kPerWriter = 400;
    TempDirectory dir;
    const std::string path = dir.File("journal");
    auto journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);

    // Each writer's ids: read, then by the id's rest settled, left sent, carried, or in hand.
    auto write = [&](std::uint64_t writer) {
        for (std::uint64_t i = 0; i < kPerWriter; ++i) {
            // Gives each writer a range of its own, 1000 to 1399 for the first, so no two writers
            // touch the same entry and the end state does not depend on how they interleave.
            const std::uint64_t id = writer * 1000 + i;
            const std::uint64_t ids[] = {id};
            Must(journal->Read(id, "u" + std::to_string(id), "k", static_cast<double>(i), {}));
            // Ids with rest 0 or 1 are sent, and those with rest 0 are settled on the next line.
            // Rest 2 is carried without having been sent, and rest 3 stays in hand. The order of
            // calls within one id matters, as each works on the state left by the one before.
            if (id % 4 <= 1) Must(journal->Sent(ids, BatchId(id), static_cast<std::int64_t>(i)));
            if (id % 4 == 0) Must(journal->Settled(id));
            if (id % 4 == 2) Must(journal->Carried(id));
        }
    };
    // Declared before the two threads that read it, and atomic because this thread changes it
    // while they run.
    std::atomic<bool> writing = true;
    std::jthread syncer([&] {
        // The body runs before the condition is looked at, so there is at least one sync, and
        // likewise one compaction, even if the writers finish first.
        do Must(journal->Sync());
        while (writing);
    });
    std::jthread compacter([&] {
        do Must(journal->Compact());
        while (writing);
    });
    {
        // The block's end destroys the vector, and each jthread joins when destroyed, so all
        // writers are done before `writing` is cleared.
        std::vector<std::jthread> writers;
        for (std::uint64_t writer = 1; writer <= kWriters; ++writer)
            writers.emplace_back(write, writer);
    }
    // Must come before the joins: both loops watch only this flag and would otherwise never end.
    writing = false;
    // Joined by hand because the journal is measured and closed next. Left to their destructors at
    // the end of the test, the threads would still be using it.
    syncer.join();
    compacter.join();
    EXPECT_EQ(journal->Size(), std::filesystem::file_size(path));
    journal.reset();

    std::vector<Entry> expected;
    for (std::uint64_t writer = 1; writer <= kWriters; ++writer) {
        for (std::uint64_t i = 0; i < kPerWriter; ++i) {
            const std::uint64_t id = writer * 1000 + i;
            // Indexed by the id's rest. The first element only fills the place of the settled ids,
            // which the next line skips: 1001 is sent, 1002 carried, 1003 in hand.
            const State states[] = {kInHand, kSent, kCarried, kInHand};
            if (id % 4 == 0) continue;
            Entry entry{id, "u" + std::to_string(id), "k", static_cast<double>(i), states[id % 4]};
            // Only sent entries have a batch and time. The settled ones had them as well but are
            // gone.
            if (entry.state == kSent) {
                entry.batch = BatchId(id);
                entry.sentAt = static_cast<std::int64_t>(i);
            }
            expected.push_back(entry);
        }
    }
    journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);
    // The list was built writer by writer in rising ids, which is the order of Recovery(). A
    // record lost or torn between a write and a compaction would show here or among the problems.
    EXPECT_EQ(journal->Recovery().entries, expected);
    EXPECT_THAT(journal->Recovery().problems, IsEmpty());
    EXPECT_THAT(dir.Names(), ElementsAre("journal"));
}

}  // namespace
}  // namespace skerro::journal
