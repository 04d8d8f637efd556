#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace skerro::journal {

// What a record says. The numbers are part of the file format.
enum class RecordKind : std::uint8_t {
    kRead = 1,       // usage read for a user: an entry in hand, taking over the merged entries
    kSettled = 3,    // the store answered: the entry is done with
    kCarried = 4,    // the store certainly did not take the entry
    kNextId = 5,     // every id below `id` has been used (written first by a compaction)
    kBatchSent = 6,  // the entries went to the store in one batch, which may have reached it
    kDoubtful = 7,   // what became of the entry is unknown (written by a compaction)
};

// One record, decoded. Fields that its kind does not use stay empty.
struct Record {
    RecordKind kind = RecordKind::kRead;
    std::uint64_t id = 0;              // kRead, kSettled, kCarried, kDoubtful; kNextId: the next id
    std::string uuid{};                // kRead
    std::string key{};                 // kRead
    double usage = 0;                  // kRead
    std::vector<std::uint64_t> ids{};  // kRead: the merged entries; kBatchSent: the batch
    std::string batch{};               // kBatchSent: the batch's identity
    std::int64_t sentAt = 0;           // kBatchSent: seconds since the epoch
};

// Appends `record` to `out` as the file holds it: its body's length (u32), the body, and the
// CRC-32 of the length and the body (u32). Integers are little-endian, a double is its IEEE-754
// bits as a u64, strings and id lists are prefixed by their count (u32).
void AppendRecord(std::string& out, const Record& record);

// A record read back, and how many bytes of the file it took.
struct DecodedRecord {
    Record record;
    std::size_t size = 0;
};

// The whole record at the start of `bytes`; or, as the error, why there is none: it is cut
// short, its checksum does not match, or its body is not one this version writes.
Result<DecodedRecord> DecodeRecord(std::string_view bytes);

// Whether the record at the start of `bytes` runs past their end: what a write cut short leaves.
bool RecordCutShort(std::string_view bytes);

// The record at the start of `bytes` read as if its checksum matched: what a damaged record may
// have said, when its body still fits a record of its kind. Its fields may be the damaged ones.
std::optional<Record> SalvageRecord(std::string_view bytes);

}  // namespace skerro::journal
