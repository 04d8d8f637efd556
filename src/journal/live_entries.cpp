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
        case RecordKind::kSent:
            for (std::uint64_t id : record.ids) {
                use(id);
                if (auto it = entries_.find(id); it != entries_.end()) {
                    it->second.state = State::kSent;
                }
            }
            break;
        case RecordKind::kCarried:
            use(record.id);
            if (auto it = entries_.find(record.id); it != entries_.end()) {
                it->second.state = State::kCarried;
            }
            break;
        case RecordKind::kSettled:
            use(record.id);
            entries_.erase(record.id);
            break;
        case RecordKind::kNextId:
            nextId_ = std::max(nextId_, record.id);
            break;
    }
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
    Record sent{.kind = RecordKind::kSent};
    for (const auto& [id, entry] : entries_) {
        AppendRecord(out, {.kind = RecordKind::kRead,
                           .id = id,
                           .uuid = entry.uuid,
                           .key = entry.key,
                           .usage = entry.usage});
        if (entry.state == State::kSent) sent.ids.push_back(id);
    }
    if (!sent.ids.empty()) AppendRecord(out, sent);
    for (const auto& [id, entry] : entries_) {
        if (entry.state == State::kCarried) {
            AppendRecord(out, {.kind = RecordKind::kCarried, .id = id});
        }
    }
}

Replayed Replay(std::string_view records) {
    Replayed replayed;
    while (replayed.wholeBytes < records.size()) {
        auto decoded = DecodeRecord(records.substr(replayed.wholeBytes));
        if (!decoded) {
            replayed.tailReason = std::move(decoded).error().message;
            break;
        }
        replayed.live.Apply(std::move(decoded->record));
        replayed.wholeBytes += decoded->size;
    }
    return replayed;
}

}  // namespace skerro::journal
