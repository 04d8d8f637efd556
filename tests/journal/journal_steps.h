#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "journal/header.h"
#include "journal/record.h"
#include "journal/usage_journal.h"

namespace skerro::journal {

inline constexpr State kInHand = State::kInHand;
inline constexpr State kSent = State::kSent;
inline constexpr State kCarried = State::kCarried;

inline void PrintTo(const Entry& entry, std::ostream* out) {
    *out << "{id " << entry.id << ", uuid \"" << entry.uuid << "\", key \"" << entry.key
         << "\", usage " << entry.usage << ", state " << static_cast<int>(entry.state)
         << ", batch \"" << entry.batch << "\", sentAt " << entry.sentAt
         << (entry.doubtful ? ", doubtful}" : "}");
}

// A batch identity as callers make them, 32 hex digits: here `n` in hex, zero-padded.
inline std::string BatchId(std::uint64_t n) {
    char text[33];
    std::snprintf(text, sizeof(text), "%032" PRIx64, n);
    return text;
}

// Opens the journal at `path`, failing the test when it cannot.
inline std::unique_ptr<UsageJournal> MustOpen(const std::string& path) {
    auto journal = UsageJournal::Open(path);
    EXPECT_TRUE(journal.has_value()) << journal.error().message;
    return journal ? std::move(*journal) : nullptr;
}

inline void Must(const Status& status) {
    EXPECT_TRUE(status.has_value()) << status.error().message;
}

// One operation on a journal, for tables of operations.
using Step = std::function<Status(UsageJournal&)>;

inline Step ReadStep(std::uint64_t id, std::string uuid, std::string key, double usage,
                     std::vector<std::uint64_t> merged = {}) {
    return [=](UsageJournal& journal) { return journal.Read(id, uuid, key, usage, merged); };
}
inline Step SentStep(std::vector<std::uint64_t> ids, std::string batch, std::int64_t sentAt) {
    return [=](UsageJournal& journal) { return journal.Sent(ids, batch, sentAt); };
}
inline Step SettledStep(std::uint64_t id) {
    return [=](UsageJournal& journal) { return journal.Settled(id); };
}
inline Step CarriedStep(std::uint64_t id) {
    return [=](UsageJournal& journal) { return journal.Carried(id); };
}

// The bytes of a journal as a compaction after damage leaves it: an entry in hand per read, then
// the entries `doubtful` marked as of unknown fate.
struct ReadEntry {
    std::uint64_t id = 0;
    std::string uuid;
    std::string key;
    double usage = 0;
};
inline std::string JournalWithDoubt(const std::vector<ReadEntry>& reads,
                                    const std::vector<std::uint64_t>& doubtful) {
    std::string bytes(kHeader);
    for (const ReadEntry& read : reads) {
        AppendRecord(bytes, {.kind = RecordKind::kRead,
                             .id = read.id,
                             .uuid = read.uuid,
                             .key = read.key,
                             .usage = read.usage});
    }
    for (std::uint64_t id : doubtful) AppendRecord(bytes, {.kind = RecordKind::kDoubtful, .id = id});
    return bytes;
}

}  // namespace skerro::journal
