#include "journal/usage_journal.h"

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

Result<std::unique_ptr<UsageJournal>> UsageJournal::Open(const std::string& path) {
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

    Replayed replayed{.tailReason = "a header cut short"};
    std::size_t whole = 0;
    if (bytes.size() >= kHeader.size()) {
        replayed = Replay(std::string_view(bytes).substr(kHeader.size()));
        whole = kHeader.size() + replayed.wholeBytes;
    }
    if (whole < bytes.size()) {
        SKERRO_ASSIGN_OR_RETURN(std::string aside, CopyAside(path, bytes));
        recovered.problems.push_back("journal " + path + ": " +
                                     std::to_string(bytes.size() - whole) + " bytes at offset " +
                                     std::to_string(whole) + " skipped, " + replayed.tailReason +
                                     "; the file as it was is kept in " + aside);
        SKERRO_TRY(file.Truncate(static_cast<off_t>(whole)));
    }
    if (whole == 0) {
        SKERRO_TRY(file.WriteAt(kHeader, 0));
        whole = kHeader.size();
    }
    // A new, cut or replaced file is made durable now, before any record depends on it.
    if (whole != bytes.size()) {
        SKERRO_TRY(file.SyncData());
        SKERRO_TRY(SyncDirectoryOf(path));
    }

    recovered.entries = replayed.live.Entries();
    recovered.nextId = replayed.live.NextId();
    return std::unique_ptr<UsageJournal>(
        new UsageJournal(std::move(file), whole, std::move(replayed.live), std::move(recovered)));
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

Status UsageJournal::Sent(std::span<const std::uint64_t> ids) {
    if (ids.empty()) return {};
    return append({.kind = RecordKind::kSent, .ids = {ids.begin(), ids.end()}});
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
