#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "journal/entry.h"
#include "journal/file.h"
#include "journal/live_entries.h"

namespace skerro::journal {

// What the journal held when it was opened.
struct Recovered {
    std::vector<Entry> entries;         // not settled, in id order
    std::uint64_t nextId = 1;           // above every id ever written
    std::vector<std::string> problems;  // what could not be read, one log line each
};

// Usage read from the proxy, kept in a file until the store has taken it, so that a crash or a
// kill loses none of it. Each operation appends one record with one write(2): what returned
// survives the process being killed, and survives a crash of the machine after Sync. Safe for
// concurrent use; Sync does not hold up the others.
class UsageJournal {
public:
    // Opens the journal at `path`, creating it with mode 0600 in a directory that must exist,
    // and replays it into Recovery(). A path that cannot be opened, read, written or locked (a
    // second process on the same journal) is an error. A symbolic link is followed: the journal
    // lives in its target, and compactions leave the link a link. Records that cannot be read
    // are no error; each stretch of them is named in the problems, and the file as it was is
    // kept beside it. A record cut short at the end (a crash while it was written) is cut off, so
    // that new records follow the last whole one. Other unreadable bytes, whole records after
    // them or not, are skipped, and the replay goes on from the next whole record: the entries
    // held where they begin are doubtful unless a later record names them (a read the damaged
    // bytes still hold is taken in first), and the file is compacted at once, so that a later
    // Open finds the same entries and no damage. A
    // file of another format or a newer version is not read: it is moved aside, named in the
    // problems, and a new journal is started. Files kept aside are named `path` (the target of
    // a link) + ".unreadable", with ".1", ".2", ... added when that name is taken.
    [[nodiscard]] static Result<std::unique_ptr<UsageJournal>> Open(const std::string& path);

    const Recovered& Recovery() const { return recovered_; }

    // Usage read for a user: an entry in hand. `merged` are earlier entries whose usage this one
    // takes over; they end in the same record, so no replay holds both, or neither.
    [[nodiscard]] Status Read(std::uint64_t id, std::string_view uuid, std::string_view key,
                              double usage, std::span<const std::uint64_t> merged);
    // The entries go to the store in one batch, under the identity `batch` (by which the store
    // applies it at most once), first sent at `sentAt` (seconds since the epoch); its charge may
    // reach the store. Written before the batch is sent, one record for the batch; a resend
    // under the same identity needs no new record. Nothing for no ids.
    [[nodiscard]] Status Sent(std::span<const std::uint64_t> ids, std::string_view batch,
                              std::int64_t sentAt);
    // The store answered: the entry is done with.
    [[nodiscard]] Status Settled(std::uint64_t id);
    // The store certainly did not take the entry: it waits for a later charge.
    [[nodiscard]] Status Carried(std::uint64_t id);

    // Makes every record appended before the call durable (fdatasync).
    [[nodiscard]] Status Sync();

    // Replaces the file by one holding just the entries not settled (written beside it, synced,
    // renamed over it, the directory synced), so that it stays small. The entries are the ones
    // the records written so far leave, so that nothing can slip between a snapshot and the
    // compaction. On failure the journal goes on in the file it had.
    [[nodiscard]] Status Compact();

    // The file's length now, in bytes.
    std::uint64_t Size() const;

private:
    UsageJournal(File file, std::uint64_t size, LiveEntries live, Recovered recovered);

    Status append(Record record);

    mutable std::mutex lock_;
    // Replaced by Compact; Sync takes its own reference so that it can sync outside the lock.
    std::shared_ptr<const File> file_;
    std::uint64_t size_;
    LiveEntries live_;  // what a replay of the file would give now; what Compact writes
    // Set when a failed write could not be cut off: any later record would follow a torn one
    // and never be read. A compaction writes a whole new file and clears it.
    std::optional<Error> broken_;
    const Recovered recovered_;
};

}  // namespace skerro::journal
