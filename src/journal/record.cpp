/*
 * Turns records into the journal's framed bytes and back. AppendRecord writes a length, a body and
 * a checksum, and DecodeRecord checks them in that order before it parses the body. DecodeRecord
 * and SalvageRecord share decodeBody, so they accept the same bodies and differ only in that the
 * second ignores the checksum. The code keeps no state between calls, and replay steps through a
 * file by the size that DecodeRecord returns.
 */
#include "journal/record.h"

#include <bit>

#include "journal/crc32.h"

namespace skerro::journal {
namespace {

constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kChecksumBytes = 4;

template <typename Integer>
void putLittleEndian(std::string& out, Integer value) {
    // Lowest byte first, whatever the machine's own order: the u32 0x0102 is written as 02 01 00
    // 00.
    for (std::size_t i = 0; i < sizeof(Integer); ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i) & 0xFF));
    }
}

// The caller must have checked that `bytes` holds at least sizeof(Integer) bytes.
template <typename Integer>
Integer getLittleEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(Integer); ++i) {
        // Without the unsigned char, a byte of 0x80 or more could be sign-extended and set all the
        // higher bits.
        value |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    }
    return static_cast<Integer>(value);
}

void putString(std::string& out, std::string_view text) {
    putLittleEndian(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

void putIds(std::string& out, const std::vector<std::uint64_t>& ids) {
    putLittleEndian(out, static_cast<std::uint32_t>(ids.size()));
    for (std::uint64_t id : ids) putLittleEndian(out, id);
}

// The order of the fields here must match getFields, since the body carries no field names.
void putBody(std::string& out, const Record& record) {
    out.push_back(static_cast<char>(record.kind));
    switch (record.kind) {
        case RecordKind::kRead:
            putLittleEndian(out, record.id);
            putLittleEndian(out, std::bit_cast<std::uint64_t>(record.usage));
            putString(out, record.uuid);
            putString(out, record.key);
            putIds(out, record.ids);
            break;
        case RecordKind::kBatchSent:
            putLittleEndian(out, record.sentAt);
            putString(out, record.batch);
            putIds(out, record.ids);
            break;
        case RecordKind::kSettled:
        case RecordKind::kCarried:
        case RecordKind::kNextId:
        case RecordKind::kDoubtful:
            putLittleEndian(out, record.id);
            break;
    }
}

// Takes fields off the front of a record's body; each getter is false when the body is too short.
class BodyReader {
public:
    explicit BodyReader(std::string_view body) : rest_(body) {}

    template <typename Integer>
    bool Get(Integer& value) {
        if (rest_.size() < sizeof(Integer)) return false;
        value = getLittleEndian<Integer>(rest_);
        rest_.remove_prefix(sizeof(Integer));
        return true;
    }

    // Overload resolution prefers this to the template, which would convert the stored bits to a
    // double by value instead of reinterpreting them.
    bool Get(double& value) {
        std::uint64_t bits = 0;
        if (!Get(bits)) return false;
        value = std::bit_cast<double>(bits);
        return true;
    }

    // A failed call may already have taken the size off the front, so the reader is of no use
    // after a false.
    bool Get(std::string& text) {
        std::uint32_t size = 0;
        if (!Get(size) || rest_.size() < size) return false;
        text.assign(rest_.substr(0, size));
        rest_.remove_prefix(size);
        return true;
    }

    bool Get(std::vector<std::uint64_t>& ids) {
        std::uint32_t count = 0;
        // The count is checked against the bytes left before anything is allocated for it.
        if (!Get(count) || rest_.size() / sizeof(std::uint64_t) < count) return false;
        // The check above leaves at least 8 bytes for each id, so the results of the Get calls
        // below need no test.
        ids.resize(count);
        for (std::uint64_t& id : ids) Get(id);
        return true;
    }

    // Lets getFields reject a body with bytes left over, not just one that is too short.
    bool AtEnd() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// The fields of `kind` from `body`, which must hold them exactly.
bool getFields(BodyReader& body, Record& record) {
    switch (record.kind) {
        case RecordKind::kRead:
            return body.Get(record.id) && body.Get(record.usage) && body.Get(record.uuid) &&
                   body.Get(record.key) && body.Get(record.ids) && body.AtEnd();
        case RecordKind::kBatchSent:
            return body.Get(record.sentAt) && body.Get(record.batch) && body.Get(record.ids) &&
                   body.AtEnd();
        case RecordKind::kSettled:
        case RecordKind::kCarried:
        case RecordKind::kNextId:
        case RecordKind::kDoubtful:
            return body.Get(record.id) && body.AtEnd();
    }
    // Reached for kind 2, which lies inside the range isKnownKind accepts but has no enumerator.
    return false;
}

bool isKnownKind(std::uint8_t kind) {
    return kind >= static_cast<std::uint8_t>(RecordKind::kRead) &&
           kind <= static_cast<std::uint8_t>(RecordKind::kDoubtful);
}

// The size the record at the start of `bytes` says it takes, when they hold its length.
std::optional<std::uint64_t> declaredSize(std::string_view bytes) {
    if (bytes.size() < kLengthBytes) return std::nullopt;
    // Summed in 64 bits, because a damaged length near the u32 maximum would wrap to a small size
    // and pass for a record that fits.
    return kLengthBytes + std::uint64_t{getLittleEndian<std::uint32_t>(bytes)} + kChecksumBytes;
}

// The record that `body` holds; or why it holds none.
Result<Record> decodeBody(std::string_view body) {
    if (body.empty() || !isKnownKind(static_cast<std::uint8_t>(body[0]))) {
        return Fail("a record of a kind this version does not write");
    }
    Record record{.kind = static_cast<RecordKind>(body[0])};
    BodyReader fields(body.substr(1));
    if (!getFields(fields, record)) return Fail("a record whose fields do not fit it");
    return record;
}

}  // namespace

void AppendRecord(std::string& out, const Record& record) {
    // `out` may already hold a header or other records, so offsets count from here.
    const std::size_t start = out.size();
    putLittleEndian(out, std::uint32_t{0});  // the body's length, known once it is written
    putBody(out, record);
    // Counts the body alone: a kSettled record has 1 kind byte and 8 id bytes, so the length says
    // 9 and the record takes 17 bytes.
    const auto length = static_cast<std::uint32_t>(out.size() - start - kLengthBytes);
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
        out[start + i] = static_cast<char>(length >> (8 * i) & 0xFF);
    }
    // Must follow the patching of the length, which the checksum covers too.
    putLittleEndian(out, Crc32(std::string_view(out).substr(start)));
}

bool RecordCutShort(std::string_view bytes) {
    const std::optional<std::uint64_t> size = declaredSize(bytes);
    return !size || bytes.size() < *size;
}

Result<DecodedRecord> DecodeRecord(std::string_view bytes) {
    const std::optional<std::uint64_t> size = declaredSize(bytes);
    if (!size) return Fail("a record cut short (" + std::to_string(bytes.size()) + " bytes)");
    if (bytes.size() < *size) {
        return Fail("a record cut short (" + std::to_string(bytes.size()) + " bytes of " +
                    std::to_string(*size) + ")");
    }
    // The declared size is at least 8, so the subtraction cannot wrap; a length of 0 leaves an
    // empty body, which decodeBody refuses.
    const std::string_view framed = bytes.substr(0, *size - kChecksumBytes);
    if (Crc32(framed) != getLittleEndian<std::uint32_t>(bytes.substr(framed.size()))) {
        return Fail("a record whose checksum does not match");
    }
    SKERRO_ASSIGN_OR_RETURN(Record record, decodeBody(framed.substr(kLengthBytes)));
    return DecodedRecord{.record = std::move(record), .size = *size};
}

std::optional<Record> SalvageRecord(std::string_view bytes) {
    // Also guarantees that declaredSize below has a value and that the body lies within `bytes`.
    if (RecordCutShort(bytes)) return std::nullopt;
    auto record = decodeBody(
        bytes.substr(kLengthBytes, *declaredSize(bytes) - kLengthBytes - kChecksumBytes));
    if (!record) return std::nullopt;
    return std::move(*record);
}

}  // namespace skerro::journal
