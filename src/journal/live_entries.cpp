#include "journal/live_entries.h"

#include <algorithm>
#include <utility>

namespace skerro::journal {

void LiveEntries::Apply(Record record) {
    // Every id a record names counts as used, settled or not, so that none is given out twice.
    switch (record.kind) {
        case RecordKind::kRead:
            use(record.id);
            // The merged entries leave in the record that takes over their usage, so no replay
            // holds both, or neither.
            for (std::uint64_t merged : record.ids) {
                use(merged);
                entries_.erase(merged);
            }
            entries_.insert_or_assign(record.id, Entry{.id = record.id,
                                                       .uuid = std::move(record.uuid),
                                                       .key = std::move(record.key),
                                                       .usage = record.usage,
                                                       .state = State::kInHand});
            break;
        case RecordKind::kBatchSent:
            for (std::uint64_t id : record.ids) {
                use(id);
                if (Entry* entry = find(id)) {
                    entry->state = State::kSent;
                    entry->batch = record.batch;
                    entry->sentAt = record.sentAt;
                    entry->doubtful = false;
                }
            }
            break;
        case RecordKind::kCarried:
            use(record.id);
            if (Entry* entry = find(record.id)) {
                // A batch that certainly did not reach the store says nothing more of the entry.
                entry->state = State::kCarried;
                entry->batch.clear();
                entry->sentAt = 0;
                entry->doubtful = false;
            }
            break;
        case RecordKind::kSettled:
            use(record.id);
            entries_.erase(record.id);
            break;
        case RecordKind::kNextId:
            nextId_ = std::max(nextId_, record.id);
            break;
        case RecordKind::kDoubtful:
            use(record.id);
            if (Entry* entry = find(record.id)) entry->doubtful = true;
            break;
    }
}

void LiveEntries::Doubt() {
    for (auto& [id, entry] : entries_) entry.doubtful = true;
}

Entry* LiveEntries::find(std::uint64_t id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

void LiveEntries::use(std::uint64_t id) { nextId_ = std::max(nextId_, id + 1); }

std::vector<Entry> LiveEntries::Entries() const {
    std::vector<Entry> entries;
    entries.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) entries.push_back(entry);
    return entries;
}

void LiveEntries::AppendSnapshot(std::string& out) const {
    AppendRecord(out, {.kind = RecordKind::kNextId, .id = nextId_});
    // The sent entries by batch.
    std::map<std::pair<std::string, std::int64_t>, std::vector<std::uint64_t>> batches;
    for (const auto& [id, entry] : entries_) {
        AppendRecord(out, {.kind = RecordKind::kRead,
                           .id = id,
                           .uuid = entry.uuid,
                           .key = entry.key,
                           .usage = entry.usage});
        if (entry.state == State::kSent) batches[{entry.batch, entry.sentAt}].push_back(id);
    }
    for (auto& [batch, ids] : batches) {
        AppendRecord(out, {.kind = RecordKind::kBatchSent,
                           .ids = std::move(ids),
                           .batch = batch.first,
                           .sentAt = batch.second});
    }
    for (const auto& [id, entry] : entries_) {
        if (entry.state == State::kCarried) {
            AppendRecord(out, {.kind = RecordKind::kCarried, .id = id});
        }
    }
    // Last, since every record before it about the entry would clear the doubt.
    for (const auto& [id, entry] : entries_) {
        if (entry.doubtful) AppendRecord(out, {.kind = RecordKind::kDoubtful, .id = id});
    }
}

namespace {

// Where the first whole record at or after `from` begins; the end of `records` when none does.
std::size_t nextWholeRecord(std::string_view records, std::size_t from) {
    // Bytes that pass as a record by chance must hold a fitting length and a matching CRC-32.
    for (std::size_t offset = from; offset < records.size(); ++offset) {
        if (DecodeRecord(records.substr(offset))) return offset;
    }
    return records.size();
}

// The id of the first read among the whole records from `offset` on, up to any damage.
std::optional<std::uint64_t> nextReadId(std::string_view records, std::size_t offset) {
    while (offset < records.size()) {
        auto decoded = DecodeRecord(records.substr(offset));
        if (!decoded) return std::nullopt;
        if (decoded->record.kind == RecordKind::kRead) return decoded->record.id;
        offset += decoded->size;
    }
    return std::nullopt;
}

}  // namespace

bool LiveEntries::TakeSalvagedRead(const Record& read, std::optional<std::uint64_t> nextRead) {
    // Reads take ids in the order they are written, and merge entries held: a damaged id or list
    // that breaks either is not taken for what the record said.
    if (read.kind != RecordKind::kRead || read.id < nextId_ || (nextRead && read.id >= *nextRead)) {
        return false;
    }
    for (std::uint64_t merged : read.ids) {
        if (!entries_.contains(merged)) return false;
    }
    Apply(read);
    return true;
}

Replayed Replay(std::string_view records) {
    Replayed replayed;
    std::size_t offset = 0;
    while (offset < records.size()) {
        auto decoded = DecodeRecord(records.substr(offset));
        if (decoded) {
            replayed.live.Apply(std::move(decoded->record));
            offset += decoded->size;
            replayed.wholeBytes = offset;
            continue;
        }
        const std::string_view damaged = records.substr(offset);
        const std::size_t next = nextWholeRecord(records, offset + 1);
        replayed.damage.push_back({.offset = offset,
                                   .length = next - offset,
                                   .reason = std::move(decoded).error().message});
        // A record cut short is what a crash leaves while it is written: it never returned, so
        // it casts no doubt. A whole record that does not read may have returned, been synced
        // and been damaged since, and no checksum tells that from a torn write: a batch it
        // sent may have reached the store, so it is doubted as damage inside the file is.
        if (next == records.size() && RecordCutShort(damaged)) break;
        // The usage a damaged read told of is named rather than lost, as far as it still reads.
        if (std::optional<Record> salvaged = SalvageRecord(damaged)) {
            replayed.live.TakeSalvagedRead(*salvaged, nextReadId(records, next));
        }
        // The skipped bytes may have settled, carried or sent any entry held now.
        replayed.live.Doubt();
        replayed.doubted = true;
        offset = next;
    }
    return replayed;
}

}  // namespace skerro::journal
