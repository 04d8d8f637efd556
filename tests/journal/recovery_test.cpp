// What Open makes of a journal left by a crash at any point, of a damaged one, of a file that is
// no journal of this format, and of a path it cannot use.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "journal/header.h"
#include "journal/usage_journal.h"
#include "tests/journal/journal_steps.h"
#include "tests/journal/test_files.h"
#include "tests/support/temp_directory.h"

namespace skerro::journal {
namespace {

using namespace std::string_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TempDirectory;

// A journal as some operations left it, and the state after each record.
class Crash : public ::testing::Test {
protected:
    // What a replay of the file's first `size` bytes must give. The entries stand in ascending
    // order of id, as Recovery() lists them, because the tests compare whole vectors.
    struct Point {
        std::uint64_t size;  // the file's length once the record is written
        std::vector<Entry> entries;
        // One above the highest id that the records so far have named. It is 3 after the reads of
        // 1 and 2 and still 3 once entry 1 is settled, so a finished entry's id is not given out
        // twice.
        std::uint64_t nextId;
    };

    // Runs the steps on a real journal and takes the record borders from Size() after each, so the
    // tests need not work out how long a record is. A failed ASSERT here keeps the test body from
    // running on half-filled points.
    void SetUp() override {
        struct Written {
            Step step;
            std::vector<Entry> entries;
            std::uint64_t nextId;
        };
        // The `s` suffix keeps the zero byte and what follows it. Without it the string would be
        // built from a C string and end at "key".
        const std::string key2 = "key\0two"s;
        const std::string b1 = BatchId(1);
        const std::string b2 = BatchId(2);
        // Entry 1 is sent and settled. Entry 2 is sent with it, carried, then merged into entry 3,
        // which goes out in a batch of its own. Each row lists the whole state after its step, not
        // just the change, so a cut after any record can be compared directly.
        const std::vector<Written> steps = {
            {ReadStep(1, "uuid-1", "key-1", 1.5), {{1, "uuid-1", "key-1", 1.5, State::kInHand}}, 2},
            {ReadStep(2, "uuid-2", key2, 2.25),
             {{1, "uuid-1", "key-1", 1.5, State::kInHand},
              {2, "uuid-2", key2, 2.25, State::kInHand}},
             3},
            {SentStep({1, 2}, b1, 1000),
             {{1, "uuid-1", "key-1", 1.5, State::kSent, b1, 1000},
              {2, "uuid-2", key2, 2.25, State::kSent, b1, 1000}},
             3},
            {SettledStep(1), {{2, "uuid-2", key2, 2.25, State::kSent, b1, 1000}}, 3},
            {CarriedStep(2), {{2, "uuid-2", key2, 2.25, State::kCarried}}, 3},
            {ReadStep(3, "uuid-2", key2, 3.0, {2}), {{3, "uuid-2", key2, 3.0, State::kInHand}}, 4},
            {SentStep({3}, b2, 1060), {{3, "uuid-2", key2, 3.0, State::kSent, b2, 1060}}, 4},
        };
        TempDirectory dir;
        const std::string path = dir.File("journal");
        auto journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        // The state before any step: a header and no record. With it in front, points_[n] is the
        // state after n records, and points_[n].size is also where the next record begins.
        points_.push_back({journal->Size(), {}, 1});
        for (const Written& written : steps) {
            Must(written.step(*journal));
            // The record must be in the file itself when the step returns. A size that ran ahead
            // of the file would put the borders in the wrong places for the tests below.
            ASSERT_EQ(journal->Size(), std::filesystem::file_size(path));
            points_.push_back({journal->Size(), written.entries, written.nextId});
        }
        // The journal is closed and its bytes are taken into memory while `dir` still exists. Each
        // test then writes its own, possibly damaged, copy to a directory of its own.
        journal.reset();
        file_ = ReadFile(path);
    }

    // The last point at or before `length`; the first when the header is cut.
    const Point& pointAt(std::size_t length) const {
        // Sizes only grow from point to point, so the last match is the nearest border below
        // `length`. A length inside the header matches no point and leaves the first one, which
        // has no entries and next id 1.
        const Point* last = &points_.front();
        for (const Point& point : points_) {
            if (point.size <= length) last = &point;
        }
        return *last;
    }

    std::vector<Point> points_;
    std::string file_;
};

TEST_F(Crash, EveryCutOpensAtTheLastWholeRecord) {
    // The bounds take in both ends: cut 0 is an empty file, and a cut at file_.size() is the
    // undamaged journal.
    for (std::size_t cut = 0; cut <= file_.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TempDirectory dir;
        const std::string path = dir.File("journal");
        const std::string written = file_.substr(0, cut);
        WriteFile(path, written);
        // What is whole: the records of the last point, or nothing when the header is cut.
        const Point& point = pointAt(cut);
        // A header cut short counts as nothing whole, so the skipped bytes are counted from offset
        // 0. Otherwise they are counted from the last border: with a border at 200 and a cut at
        // 207, the message must say 7 bytes at offset 200.
        const std::size_t whole = cut < kHeader.size() ? 0 : point.size;

        auto journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        EXPECT_EQ(journal->Recovery().entries, point.entries);
        EXPECT_EQ(journal->Recovery().nextId, point.nextId);
        // On a border nothing is lost, so no problem is reported and no copy is made. An empty
        // file falls here too, since cut and whole are both 0: it opens as a new journal without
        // complaint.
        if (cut == whole) {
            EXPECT_THAT(journal->Recovery().problems, IsEmpty());
            EXPECT_THAT(dir.Names(), ElementsAre("journal"));
        } else {
            const std::string reason = whole == 0 ? "a header cut short" : "a record cut short";
            EXPECT_THAT(
                journal->Recovery().problems,
                ElementsAre(AllOf(
                    StartsWith("journal " + path + ": " + std::to_string(cut - whole) +
                               " bytes at offset " + std::to_string(whole) + " skipped, " + reason),
                    EndsWith("; the file as it was is kept in " + path + ".unreadable"))));
            // The copy must hold the bytes from before the repair, header or not, since the
            // journal itself no longer has the skipped ones.
            EXPECT_EQ(ReadFile(path + ".unreadable"), written);
        }

        // New records follow the last whole one.
        EXPECT_EQ(journal->Size(), std::max(whole, kHeader.size()));
        // Id 9 is above every id of the fixture, so its entry belongs at the end of the expected
        // list and no sorting is needed.
        Must(journal->Read(9, "uuid-9", "key-9", 9, {}));
        journal.reset();
        journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        std::vector<Entry> expected = point.entries;
        expected.push_back({9, "uuid-9", "key-9", 9, State::kInHand});
        EXPECT_EQ(journal->Recovery().entries, expected);
        // The first opening removed the cut tail. Had it stayed in front of the new record, this
        // replay would report a problem again or lose entry 9.
        EXPECT_THAT(journal->Recovery().problems, IsEmpty());
    }
}

TEST_F(Crash, AChangedByteSkipsJustItsRecord) {
    // The second record, a read, of an entry that a later read merges: the records after it
    // name every entry held before it, so none is left doubtful.
    const std::size_t begin = points_[1].size;
    const std::size_t end = points_[2].size;
    // A record opens with its length in four bytes. Damage there can show itself in more than one
    // way, so for those bytes the test checks only that the reason starts with "a record ".
    const std::size_t lengthBytes = 4;
    for (std::size_t at = begin; at < end; ++at) {
        SCOPED_TRACE("byte " + std::to_string(at));
        TempDirectory dir;
        const std::string path = dir.File("journal");
        std::string damaged = file_;
        // Flipping a bit makes the byte differ whatever its value was, so every pass really has a
        // damaged file.
        damaged[at] ^= 0x01;
        WriteFile(path, damaged);

        auto journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        // Losing the read of entry 2 must leave no trace in the end state. The batch, the carry
        // and the merge that follow find no entry 2 to change, and the read of entry 3 brings the
        // usage that took it over. Entry 1 is settled by its own record.
        EXPECT_EQ(journal->Recovery().entries, points_.back().entries);
        EXPECT_EQ(journal->Recovery().nextId, points_.back().nextId);
        // The skipped span ends at the record's true end even when its length bytes are the
        // damaged ones. The replay has to find the next whole record by itself instead of jumping
        // by a length that may be wrong.
        const std::string skipped = "journal " + path + ": " + std::to_string(end - begin) +
                                    " bytes at offset " + std::to_string(begin) + " skipped, ";
        // A changed length may also reach past the end of the file.
        EXPECT_THAT(journal->Recovery().problems,
                    ElementsAre(AllOf(
                        StartsWith(at < begin + lengthBytes
                                       ? skipped + "a record "
                                       : skipped + "a record whose checksum does not match"),
                        EndsWith("; the file as it was is kept in " + path + ".unreadable"))));
        EXPECT_EQ(ReadFile(path + ".unreadable"), damaged);
        journal.reset();

        journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        // The repaired file must replay to the same state without the skipped record and without a
        // second report.
        EXPECT_EQ(journal->Recovery().entries, points_.back().entries);
        EXPECT_EQ(journal->Recovery().nextId, points_.back().nextId);
        EXPECT_THAT(journal->Recovery().problems, IsEmpty());
        EXPECT_THAT(dir.Names(), ElementsAre("journal", "journal.unreadable"));
    }
}

// Records of three batches' life, and what a replay makes of them when some are damaged.
class DamagedRecords : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<Step> steps = {
            ReadStep(1, "u1", "k1", 1),         // 0
            ReadStep(2, "u2", "k2", 2),         // 1
            ReadStep(3, "u3", "k3", 3),         // 2
            SentStep({1, 2, 3}, kBatchA, 100),  // 3
            SettledStep(1),                     // 4
            CarriedStep(2),                     // 5
            ReadStep(4, "u4", "k4", 4),         // 6
            SentStep({4}, kBatchB, 200),        // 7
            ReadStep(5, "u5", "k5", 5, {2}),    // 8
            ReadStep(6, "u6", "k6", 6),         // 9
        };
        TempDirectory dir;
        auto journal = MustOpen(dir.File("journal"));
        ASSERT_NE(journal, nullptr);
        for (const Step& step : steps) {
            // The size before a step is the offset at which its record will begin, so starts_[n]
            // belongs to the step numbered n above.
            starts_.push_back(journal->Size());
            Must(step(*journal));
        }
        // One offset more than there are records. It lets starts_[n + 1] stand for the end of
        // record n even when n is the last.
        starts_.push_back(journal->Size());
        journal.reset();
        file_ = ReadFile(dir.File("journal"));
    }

    static Entry held(std::uint64_t id, State state, std::string batch = "",
                      std::int64_t sentAt = 0) {
        // Follows the pattern of the steps in SetUp, where uuid, key and usage all come from the
        // id: held(3, ...) is "u3", "k3" and 3.0. The batch and time stay empty unless the entry
        // is in state kSent.
        const std::string n = std::to_string(id);
        return {id, "u" + n, "k" + n, static_cast<double>(id), state, std::move(batch), sentAt};
    }
    static Entry doubtful(Entry entry) {
        entry.doubtful = true;
        return entry;
    }

    // The file with a byte changed in the body of each record of `records`.
    std::string flipped(std::vector<std::size_t> records) const {
        std::string damaged = file_;
        // Offset 5 is past the four length bytes, so the record keeps its borders and only its
        // checksum fails. In a read this byte is part of the id: flipping 0x40 in the last read
        // turns id 6 into 70, which one of the cases below relies on.
        for (std::size_t record : records) damaged[starts_[record] + 5] ^= 0x40;
        return damaged;
    }

    // The file with a byte of the checksum of `record` changed: its fields read as written.
    std::string checksumFlipped(std::size_t record) const {
        std::string damaged = file_;
        // The checksum closes the record, so its last byte is the one just before the next record
        // begins. For record 9 that is starts_[10] - 1, the last byte of the file.
        damaged[starts_[record + 1] - 1] ^= 0x40;
        return damaged;
    }

    const std::string kBatchA = BatchId(0xa);
    const std::string kBatchB = BatchId(0xb);
    std::vector<std::size_t> starts_;  // where each record begins, then the file's end
    std::string file_;
};

// An entry becomes doubtful when a record was lost while it was held and no whole record after the
// loss names it, for the lost one may have changed it. Entries read after the loss are not touched
// by it, and an entry that a later record sends, carries, settles or merges has its state from
// that record.
TEST_F(DamagedRecords, LeavesDoubtfulJustTheEntriesThatNoLaterRecordNames) {
    // One stretch that Open must report, with its place, its length and the reason in the message.
    struct Skipped {
        std::size_t offset;
        std::size_t length;
        std::string reason;
    };
    // The damaged bytes, the stretches skipped in file order, and the state that a replay of the
    // rest must give.
    struct Case {
        std::string name;
        std::string file;
        std::vector<Skipped> skipped;
        std::vector<Entry> entries;
        std::uint64_t nextId;
    };
    const std::string checksum = "a record whose checksum does not match";
    const auto& at = starts_;
    // The usual expectation: the damaged record is skipped from its first byte to its last, and no
    // neighbour is lost with it.
    const auto whole = [&](std::size_t record) {
        return Skipped{at[record], at[record + 1] - at[record], checksum};
    };
    // Take "a settled". Record 4 is lost, so entry 1 is still sent and doubtful. Entry 3 was held
    // then and is named by no later record, so it is doubtful too. Entry 2 is carried by record 5
    // and merged by record 8, and entries 4 to 6 are read later, so none of these is in doubt. A
    // damaged read can still count: record 6 with only its checksum changed gives entry 4, which
    // record 7 then confirms. Record 8 with its id changed gives no entry, and the next id stays
    // 7.
    const std::vector<Case> cases = {
        {"a read whose entry a later read merged",
         flipped({1}),
         {whole(1)},
         {held(3, kSent, kBatchA, 100), held(4, kSent, kBatchB, 200), held(5, kInHand),
          held(6, kInHand)},
         7},
        {"a batch sent",
         flipped({3}),
         {whole(3)},
         {doubtful(held(3, kInHand)), held(4, kSent, kBatchB, 200), held(5, kInHand),
          held(6, kInHand)},
         7},
        {"a settled",
         flipped({4}),
         {whole(4)},
         {doubtful(held(1, kSent, kBatchA, 100)), doubtful(held(3, kSent, kBatchA, 100)),
          held(4, kSent, kBatchB, 200), held(5, kInHand), held(6, kInHand)},
         7},
        {"a carried",
         flipped({5}),
         {whole(5)},
         {doubtful(held(3, kSent, kBatchA, 100)), held(4, kSent, kBatchB, 200), held(5, kInHand),
          held(6, kInHand)},
         7},
        {"a second batch sent",
         flipped({7}),
         {whole(7)},
         {doubtful(held(3, kSent, kBatchA, 100)), doubtful(held(4, kInHand)), held(5, kInHand),
          held(6, kInHand)},
         7},
        {"a read that merged a carried entry",
         flipped({8}),
         {whole(8)},
         {doubtful(held(2, kCarried)), doubtful(held(3, kSent, kBatchA, 100)),
          doubtful(held(4, kSent, kBatchB, 200)), held(6, kInHand)},
         7},
        {"a settled with its second half cut out",
         file_.substr(0, at[4] + 8) + file_.substr(at[5]),
         {{at[4], 8, checksum}},
         {doubtful(held(1, kSent, kBatchA, 100)), doubtful(held(3, kSent, kBatchA, 100)),
          held(4, kSent, kBatchB, 200), held(5, kInHand), held(6, kInHand)},
         7},
        {"a batch sent overwritten with zeroes",
         file_.substr(0, at[3]) + std::string(at[4] - at[3], '\0') + file_.substr(at[4]),
         {whole(3)},
         {doubtful(held(3, kInHand)), held(4, kSent, kBatchB, 200), held(5, kInHand),
          held(6, kInHand)},
         7},
        {"two records apart",
         flipped({3, 7}),
         {whole(3), whole(7)},
         {doubtful(held(3, kInHand)), doubtful(held(4, kInHand)), held(5, kInHand),
          held(6, kInHand)},
         7},
        // Still read, the damaged read's entry is sent again with its batch.
        {"a read that a later batch names",
         checksumFlipped(6),
         {whole(6)},
         {doubtful(held(3, kSent, kBatchA, 100)), held(4, kSent, kBatchB, 200), held(5, kInHand),
          held(6, kInHand)},
         7},
        // A crash while it was written: it never returned.
        {"the last record, cut short",
         file_.substr(0, at[10] - 1),
         {{at[9], at[10] - 1 - at[9],
           "a record cut short (" + std::to_string(at[10] - 1 - at[9]) + " bytes of " +
               std::to_string(at[10] - at[9]) + ")"}},
         {held(3, kSent, kBatchA, 100), held(4, kSent, kBatchB, 200), held(5, kInHand)},
         6},
        // Whole, it may have been synced and damaged since: nothing it may have told of is
        // trusted, and its own usage is named.
        {"the last record, whole",
         checksumFlipped(9),
         {whole(9)},
         {doubtful(held(3, kSent, kBatchA, 100)), doubtful(held(4, kSent, kBatchB, 200)),
          doubtful(held(5, kInHand)), doubtful(held(6, kInHand))},
         7},
        // Its id no longer fits between its neighbours': what it told of cannot be trusted.
        {"the last record, whole, its id damaged",
         flipped({9}),
         {whole(9)},
         {doubtful(held(3, kSent, kBatchA, 100)), doubtful(held(4, kSent, kBatchB, 200)),
          doubtful(held(5, kInHand)), doubtful({70, "u6", "k6", 6, kInHand})},
         71},
        {"a batch sent, and an end cut short",
         flipped({3}).substr(0, at[9] + 5),
         {whole(3),
          {at[9], 5, "a record cut short (5 bytes of " + std::to_string(at[10] - at[9]) + ")"}},
         {doubtful(held(3, kInHand)), held(4, kSent, kBatchB, 200), held(5, kInHand)},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        const std::string path = dir.File("journal");
        WriteFile(path, c.file);
        // The messages are built in full and compared as a vector, so a missing, extra or
        // reordered report fails the case. With records 3 and 7 damaged, two separate reports are
        // expected, both naming the same kept copy.
        std::vector<std::string> problems;
        for (const Skipped& skipped : c.skipped) {
            problems.push_back("journal " + path + ": " + std::to_string(skipped.length) +
                               " bytes at offset " + std::to_string(skipped.offset) + " skipped, " +
                               skipped.reason + "; the file as it was is kept in " + path +
                               ".unreadable");
        }

        auto journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        EXPECT_EQ(journal->Recovery().entries, c.entries);
        EXPECT_EQ(journal->Recovery().nextId, c.nextId);
        EXPECT_EQ(journal->Recovery().problems, problems);
        // The copy is the file exactly as the case wrote it, damage included, though the journal
        // beside it has been repaired.
        EXPECT_EQ(ReadFile(path + ".unreadable"), c.file);
        EXPECT_EQ(journal->Size(), std::filesystem::file_size(path));
        // A write after the repair shows that the new record lands where the next replay finds it.
        Must(journal->Read(9, "u9", "k9", 9, {}));
        journal.reset();

        // The damage is gone from the file, and the doubt is kept.
        journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        std::vector<Entry> entries = c.entries;
        entries.push_back(held(9, kInHand));
        // Recovery() lists entries by id, and 9 is not the highest in every case: where the
        // damaged id was read as 70, entry 9 belongs before it.
        std::ranges::sort(entries, {}, &Entry::id);
        EXPECT_EQ(journal->Recovery().entries, entries);
        // The read of id 9 moves the next id to 10, unless the recovered journal was already past
        // that, as with 71 after the damaged id 70.
        EXPECT_EQ(journal->Recovery().nextId, std::max<std::uint64_t>(c.nextId, 10));
        EXPECT_THAT(journal->Recovery().problems, IsEmpty());
        // The second opening found nothing to skip, so it made no further copy.
        EXPECT_THAT(dir.Names(), ElementsAre("journal", "journal.unreadable"));
    }
}

// A file whose header is not this version's is moved away whole and not repaired, so none of its
// bytes are changed or replayed as records.
TEST(ForeignFile, IsMovedAsideAndANewJournalStarted) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;
    };
    // The `s` suffix keeps the zero bytes in the binary samples, which would otherwise end them
    // early. A header of the same format with a higher version is told apart from a file of
    // another kind, so the message can say that a newer program wrote it.
    const std::vector<Case> cases = {
        {"a newer version", "skerro usage journal 2\n\x05\x00\x00\x00\x07"s,
         "a usage journal of version 2, newer than this program reads (1)"},
        {"another format", "SQLite format 3\0\x10\x00"s, "not a usage journal"},
        {"text", "uuid,usage\n1,2\n", "not a usage journal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        const std::string path = dir.File("journal");
        WriteFile(path, c.bytes);
        auto journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        EXPECT_THAT(journal->Recovery().entries, IsEmpty());
        EXPECT_THAT(journal->Recovery().problems,
                    ElementsAre("journal " + path + ": " + c.reason + "; moved to " + path +
                                ".unreadable, a new journal is started"));
        EXPECT_EQ(ReadFile(path + ".unreadable"), c.bytes);
        // The new journal holds the header and no record, so nothing of the foreign file has
        // leaked into it.
        EXPECT_EQ(ReadFile(path), kHeader);
        // The comparison is for equality: the new file may be read and written by its owner, and
        // any permission for group or others fails the test, whatever mode the old file had.
        EXPECT_EQ(std::filesystem::status(path).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST(ForeignFile, EarlierFilesSetAsideAreKept) {
    TempDirectory dir;
    const std::string path = dir.File("journal");
    WriteFile(path + ".unreadable", "first");
    WriteFile(path, "second");
    // Moves "second" to the first free name, ".unreadable.1", as ".unreadable" is taken. The
    // journal is closed at once because the next lines write over its file and open it again.
    MustOpen(path).reset();
    WriteFile(path, std::string(kHeader) + "\x01");  // a record cut short: copied aside
    MustOpen(path).reset();
    // Replaces the repaired journal with a foreign file, so the third opening moves it instead of
    // copying it. Copies and moves share one run of numbers, which makes this one 3.
    WriteFile(path, "fourth");
    auto journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);
    // Only the last opening's problem is listed: Recovery() tells of its own opening, not of
    // earlier ones.
    EXPECT_THAT(journal->Recovery().problems,
                ElementsAre(EndsWith(path + ".unreadable.3, a new journal is started")));
    EXPECT_EQ(ReadFile(path + ".unreadable"), "first");
    EXPECT_EQ(ReadFile(path + ".unreadable.1"), "second");
    EXPECT_EQ(ReadFile(path + ".unreadable.2"), std::string(kHeader) + "\x01");
    EXPECT_EQ(ReadFile(path + ".unreadable.3"), "fourth");
    EXPECT_THAT(dir.Names(), ElementsAre("journal", "journal.unreadable", "journal.unreadable.1",
                                         "journal.unreadable.2", "journal.unreadable.3"));
}

TEST(JournalPath, ThroughASymbolicLinkStaysALinkToTheLiveJournal) {
    struct Case {
        std::string name;
        bool targetExists;
        bool relative;
    };
    // The second case has a link that points to nothing yet, so Open must create the file at the
    // link's target and not in place of the link.
    const std::vector<Case> cases = {
        {"a relative link to a journal", true, true},
        {"an absolute link to no file yet", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        // The target's directory has to be there first. Open does not create missing directories,
        // as the test of unusable paths below shows.
        std::filesystem::create_directory(dir.File("data"));
        const std::string target = dir.File("data/journal");
        const std::string link = dir.File("journal");
        if (c.targetExists) MustOpen(target).reset();
        // A relative link is resolved from the directory that holds the link, not from the working
        // directory, so "data/journal" leads to the same file as the absolute path.
        const std::string linkText = c.relative ? "data/journal" : target;
        std::filesystem::create_symlink(linkText, link);

        auto journal = MustOpen(link);
        ASSERT_NE(journal, nullptr);
        Must(journal->Read(1, "u1", "k1", 1, {}));
        Must(journal->Read(2, "u2", "k2", 2, {}));
        const std::uint64_t both[] = {1, 2};
        Must(journal->Sent(both, BatchId(1), 100));
        // Compaction puts a new file in the journal's place. Done at the link's own path, that
        // would turn the link into a regular file and leave the old journal behind at the target.
        Must(journal->Compact());
        // These records come after the compaction, so they show that writing goes on in the file
        // at the target.
        Must(journal->Settled(1));
        Must(journal->Read(3, "u3", "k3", 3, {}));
        EXPECT_EQ(journal->Size(), std::filesystem::file_size(target));
        journal.reset();

        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), linkText);
        // Only the link and the data directory remain beside each other, so neither compaction nor
        // opening left a working file next to the link.
        EXPECT_THAT(dir.Names(), ElementsAre("data", "journal"));
        // Entry 1 was settled after the compaction and is gone, entry 2 keeps its batch and time
        // through it, and entry 3 was read afterwards.
        const std::vector<Entry> expected = {{2, "u2", "k2", 2, kSent, BatchId(1), 100},
                                             {3, "u3", "k3", 3, kInHand}};
        for (const std::string& path : {link, target}) {
            SCOPED_TRACE(path);
            journal = MustOpen(path);
            ASSERT_NE(journal, nullptr);
            EXPECT_EQ(journal->Recovery().entries, expected);
            EXPECT_THAT(journal->Recovery().problems, IsEmpty());
            // Closed before the next pass, because both paths lead to the same file and a journal
            // that is still open would make the second opening fail.
            journal.reset();
        }
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(ReadFile(link), ReadFile(target));
    }
}

TEST(JournalPath, ThatCannotBeUsedIsAnError) {
    TempDirectory dir;
    WriteFile(dir.File("plain"), "a regular file");
    std::filesystem::create_directory(dir.File("sub"));
    struct Case {
        std::string path;
        std::string error;
    };
    // The first three are refused by the system when the path is opened: a missing directory, a
    // directory in the file's place, and a regular file used as a directory. /dev/null can be
    // opened, so it is turned away by a check of the file's type.
    const std::vector<Case> cases = {
        {dir.File("missing/journal"),
         "open " + dir.File("missing/journal") + ": No such file or directory"},
        {dir.File("sub"), "open " + dir.File("sub") + ": Is a directory"},
        {dir.File("plain/journal"), "open " + dir.File("plain/journal") + ": Not a directory"},
        {"/dev/null", "open /dev/null: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Open is called directly because the error is the result wanted here, and its exact text
        // is compared.
        auto journal = UsageJournal::Open(c.path);
        ASSERT_FALSE(journal.has_value());
        EXPECT_EQ(journal.error().message, c.error);
    }
    // A refused path leaves everything as it was: nothing is created, moved aside or written, not
    // even inside the directory that was named as the journal.
    EXPECT_THAT(dir.Names(), ElementsAre("plain", "sub"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("sub")));
    EXPECT_EQ(ReadFile(dir.File("plain")), "a regular file");
}

}  // namespace
}  // namespace skerro::journal
