// What Open makes of a journal left by a crash at any point, of a damaged one, of a file that is
// no journal of this format, and of a path it cannot use.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "journal/header.h"
#include "journal/usage_journal.h"
#include "tests/journal/journal_steps.h"
#include "tests/journal/test_files.h"

namespace skerro::journal {
namespace {

using namespace std::string_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A journal as some operations left it, and the state after each record.
class Crash : public ::testing::Test {
protected:
    struct Point {
        std::uint64_t size;  // the file's length once the record is written
        std::vector<Entry> entries;
        std::uint64_t nextId;
    };

    void SetUp() override {
        struct Written {
            Step step;
            std::vector<Entry> entries;
            std::uint64_t nextId;
        };
        const std::string key2 = "key\0two"s;
        const std::string b1 = BatchId(1);
        const std::string b2 = BatchId(2);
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
        points_.push_back({journal->Size(), {}, 1});
        for (const Written& written : steps) {
            Must(written.step(*journal));
            ASSERT_EQ(journal->Size(), std::filesystem::file_size(path));
            points_.push_back({journal->Size(), written.entries, written.nextId});
        }
        journal.reset();
        file_ = ReadFile(path);
    }

    // The last point at or before `length`; the first when the header is cut.
    const Point& pointAt(std::size_t length) const {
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
    for (std::size_t cut = 0; cut <= file_.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TempDirectory dir;
        const std::string path = dir.File("journal");
        const std::string written = file_.substr(0, cut);
        WriteFile(path, written);
        // What is whole: the records of the last point, or nothing when the header is cut.
        const Point& point = pointAt(cut);
        const std::size_t whole = cut < kHeader.size() ? 0 : point.size;

        auto journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        EXPECT_EQ(journal->Recovery().entries, point.entries);
        EXPECT_EQ(journal->Recovery().nextId, point.nextId);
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
            EXPECT_EQ(ReadFile(path + ".unreadable"), written);
        }

        // New records follow the last whole one.
        EXPECT_EQ(journal->Size(), std::max(whole, kHeader.size()));
        Must(journal->Read(9, "uuid-9", "key-9", 9, {}));
        journal.reset();
        journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        std::vector<Entry> expected = point.entries;
        expected.push_back({9, "uuid-9", "key-9", 9, State::kInHand});
        EXPECT_EQ(journal->Recovery().entries, expected);
        EXPECT_THAT(journal->Recovery().problems, IsEmpty());
    }
}

TEST_F(Crash, AChangedByteSkipsJustItsRecord) {
    // The second record, a read, of an entry that a later read merges: the records after it
    // name every entry held before it, so none is left doubtful.
    const std::size_t begin = points_[1].size;
    const std::size_t end = points_[2].size;
    const std::size_t lengthBytes = 4;
    for (std::size_t at = begin; at < end; ++at) {
        SCOPED_TRACE("byte " + std::to_string(at));
        TempDirectory dir;
        const std::string path = dir.File("journal");
        std::string damaged = file_;
        damaged[at] ^= 0x01;
        WriteFile(path, damaged);

        auto journal = MustOpen(path);
        ASSERT_NE(journal, nullptr);
        EXPECT_EQ(journal->Recovery().entries, points_.back().entries);
        EXPECT_EQ(journal->Recovery().nextId, points_.back().nextId);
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
        EXPECT_EQ(journal->Recovery().entries, points_.back().entries);
        EXPECT_EQ(journal->Recovery().nextId, points_.back().nextId);
        EXPECT_THAT(journal->Recovery().problems, IsEmpty());
        EXPECT_THAT(dir.Names(), ElementsAre("journal", "journal.unreadable"));
    }
}

TEST(ForeignFile, IsMovedAsideAndANewJournalStarted) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;
    };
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
        EXPECT_EQ(ReadFile(path), kHeader);
        EXPECT_EQ(std::filesystem::status(path).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST(ForeignFile, EarlierFilesSetAsideAreKept) {
    TempDirectory dir;
    const std::string path = dir.File("journal");
    WriteFile(path + ".unreadable", "first");
    WriteFile(path, "second");
    MustOpen(path).reset();
    WriteFile(path, std::string(kHeader) + "\x01");  // a record cut short: copied aside
    MustOpen(path).reset();
    WriteFile(path, "fourth");
    auto journal = MustOpen(path);
    ASSERT_NE(journal, nullptr);
    EXPECT_THAT(journal->Recovery().problems,
                ElementsAre(EndsWith(path + ".unreadable.3, a new journal is started")));
    EXPECT_EQ(ReadFile(path + ".unreadable"), "first");
    EXPECT_EQ(ReadFile(path + ".unreadable.1"), "second");
    EXPECT_EQ(ReadFile(path + ".unreadable.2"), std::string(kHeader) + "\x01");
    EXPECT_EQ(ReadFile(path + ".unreadable.3"), "fourth");
    EXPECT_THAT(dir.Names(), ElementsAre("journal", "journal.unreadable", "journal.unreadable.1",
                                         "journal.unreadable.2", "journal.unreadable.3"));
}

TEST(JournalPath, ThatCannotBeUsedIsAnError) {
    TempDirectory dir;
    WriteFile(dir.File("plain"), "a regular file");
    std::filesystem::create_directory(dir.File("sub"));
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir.File("missing/journal"),
         "open " + dir.File("missing/journal") + ": No such file or directory"},
        {dir.File("sub"), "open " + dir.File("sub") + ": Is a directory"},
        {dir.File("plain/journal"), "open " + dir.File("plain/journal") + ": Not a directory"},
        {"/dev/null", "open /dev/null: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto journal = UsageJournal::Open(c.path);
        ASSERT_FALSE(journal.has_value());
        EXPECT_EQ(journal.error().message, c.error);
    }
    EXPECT_THAT(dir.Names(), ElementsAre("plain", "sub"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("sub")));
    EXPECT_EQ(ReadFile(dir.File("plain")), "a regular file");
}

}  // namespace
}  // namespace skerro::journal
