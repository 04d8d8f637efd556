#include "journal/usage_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "journal/aside.h"
#include "journal/header.h"

namespace skerro::journal {
namespace {

// Where a compaction writes the new file before renaming it over the journal.
constexpr std::string_view kCompactingSuffix = ".compacting";

Result<File> openLocked(const std::string& path) {
    SKERRO_ASSIGN_OR_RETURN(File file, File::Open(path, O_RDWR | O_CREAT));
    SKERRO_TRY(file.ExpectRegular());
    SKERRO_TRY(file.LockExclusive());
    return file;
}

// The path of the file that the journal at `path` lives in. A symbolic link is followed to its
// target, made when missing: a compaction renamed over the link would make it a regular file and
// leave a stale target for a later start to replay.
Result<std::string> ownFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) return path;
    SKERRO_TRY(File::Open(path, O_RDWR | O_CREAT));  // the target must exist to be resolved
    std::string target = std::filesystem::canonical(path, error).string();
    if (error) return std::unexpected(SystemError("resolve", path, error.value()));
    return target;
}

std::string damageLine(const std::string& path, const Damage& damage, const std::string& aside) {
    return "journal " + path + ": " + std::to_string(damage.length) + " bytes at offset " +
           std::to_string(damage.offset) + " skipped, " + damage.reason +
           "; the file as it was is kept in " + aside;
}

}  // namespace

Result<std::unique_ptr<UsageJournal>> UsageJournal::Open(const std::string& given) {
    SKERRO_ASSIGN_OR_RETURN(const std::string path, ownFile(given));
    SKERRO_ASSIGN_OR_RETURN(File file, openLocked(path));
    // Left by a compaction that was cut short; the journal beside it is whole.
    ::unlink((path + std::string(kCompactingSuffix)).c_str());
    SKERRO_ASSIGN_OR_RETURN(std::string bytes, file.ReadAll());
    Recovered recovered;
    if (auto foreign = ForeignFormat(bytes)) {
        SKERRO_ASSIGN_OR_RETURN(std::string aside, MoveAside(path));
        recovered.problems.push_back("journal " + path + ": " + *foreign + "; moved to " + aside +
                                     ", a new journal is started");
        SKERRO_ASSIGN_OR_RETURN(file, openLocked(path));
        bytes.clear();
    }

    Replayed replayed;
    std::size_t whole = 0;  // up to the end of the last whole record; 0 when the header is cut
    if (bytes.size() >= kHeader.size()) {
        replayed = Replay(std::string_view(bytes).substr(kHeader.size()));
        whole = kHeader.size() + replayed.wholeBytes;
        for (Damage& damage : replayed.damage) damage.offset += kHeader.size();
    } else if (!bytes.empty()) {
        replayed.damage.push_back({.length = bytes.size(), .reason = "a header cut short"});
    }
    if (!replayed.damage.empty()) {
        SKERRO_ASSIGN_OR_RETURN(std::string aside, CopyAside(path, bytes));
        for (const Damage& damage : replayed.damage) {
            recovered.problems.push_back(damageLine(path, damage, aside));
        }
    }
    // Skipped bytes with whole records after them cannot be cut off, and doubt must be written
    // down: the file is written anew.
    const bool rewrite = replayed.doubted;
    if (whole < bytes.size() && !rewrite) {
        SKERRO_TRY(file.Truncate(static_cast<off_t>(whole)));
    }
    if (whole == 0) {
        SKERRO_TRY(file.WriteAt(kHeader, 0));
        whole = kHeader.size();
    }
    // A new, cut or replaced file is made durable now, before any record depends on it.
    if (whole != bytes.size() && !rewrite) {
        SKERRO_TRY(file.SyncData());
        SKERRO_TRY(SyncDirectoryOf(path));
    }

    recovered.entries = replayed.live.Entries();
    recovered.nextId = replayed.live.NextId();
    std::unique_ptr<UsageJournal> journal(
        new UsageJournal(std::move(file), whole, std::move(replayed.live), std::move(recovered)));
    // The compaction drops the damaged bytes and writes down which entries are doubtful, so
    // that the next start finds the same entries and no damage.
    if (rewrite) SKERRO_TRY(journal->Compact());
    return journal;
}

UsageJournal::UsageJournal(File file, std::uint64_t size, LiveEntries live, Recovered recovered)
    : file_(std::make_shared<const File>(std::move(file))),
      size_(size),
      live_(std::move(live)),
      recovered_(std::move(recovered)) {}

Status UsageJournal::Read(std::uint64_t id, std::string_view uuid, std::string_view key,
                          double usage, std::span<const std::uint64_t> merged) {
    return append({.kind = RecordKind::kRead,
                   .id = id,
                   .uuid = std::string(uuid),
                   .key = std::string(key),
                   .usage = usage,
                   .ids = {merged.begin(), merged.end()}});
}

Status UsageJournal::Sent(std::span<const std::uint64_t> ids, std::string_view batch,
                          std::int64_t sentAt) {
    if (ids.empty()) return {};
    return append({.kind = RecordKind::kBatchSent,
                   .ids = {ids.begin(), ids.end()},
                   .batch = std::string(batch),
                   .sentAt = sentAt});
}

Status UsageJournal::Settled(std::uint64_t id) {
    return append({.kind = RecordKind::kSettled, .id = id});
}

Status UsageJournal::Carried(std::uint64_t id) {
    return append({.kind = RecordKind::kCarried, .id = id});
}

Status UsageJournal::append(Record record) {
    std::string bytes;
    AppendRecord(bytes, record);
    std::lock_guard guard(lock_);
    if (broken_) return std::unexpected(*broken_);
    if (auto written = file_->WriteAt(bytes, static_cast<off_t>(size_)); !written) {
        // Part of the record may be in the file; cut it off, or every later record would follow
        // a torn one and never be read.
        if (auto cut = file_->Truncate(static_cast<off_t>(size_)); !cut) {
            broken_ = Error("journal " + file_->Path() + " takes no more records: " +
                            written.error().message + ", then " + cut.error().message);
        }
        return written;
    }
    size_ += bytes.size();
    live_.Apply(std::move(record));
    return {};
}

Status UsageJournal::Sync() {
    std::shared_ptr<const File> file;
    {
        std::lock_guard guard(lock_);
        file = file_;
    }
    // Records appended meanwhile may or may not be synced, which the caller cannot tell apart
    // from their being appended after the call. A compaction meanwhile synced its own file.
    return file->SyncData();
}

Status UsageJournal::Compact() {
    std::lock_guard guard(lock_);
    const std::string path = file_->Path();
    std::string bytes(kHeader);
    live_.AppendSnapshot(bytes);

    SKERRO_ASSIGN_OR_RETURN(
        File file, File::Open(path + std::string(kCompactingSuffix), O_RDWR | O_CREAT | O_TRUNC));
    auto written = [&]() -> Status {
        // Locked before the rename, so that no moment leaves the journal's path unlocked.
        SKERRO_TRY(file.LockExclusive());
        SKERRO_TRY(file.WriteAt(bytes, 0));
        SKERRO_TRY(file.SyncData());
        return file.RenameTo(path);
    }();
    if (!written) {
        ::unlink(file.Path().c_str());
        return written;
    }
    file_ = std::make_shared<const File>(std::move(file));
    size_ = bytes.size();
    broken_.reset();
    return SyncDirectoryOf(path);
}

std::uint64_t UsageJournal::Size() const {
    std::lock_guard guard(lock_);
    return size_;
}

}  // namespace skerro::journal
