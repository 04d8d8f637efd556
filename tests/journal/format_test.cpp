// The journal's bytes: the checksum, the header line, and each record's layout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "journal/crc32.h"
#include "journal/header.h"
#include "journal/record.h"

namespace skerro::journal {
namespace {

using namespace std::string_literals;

// Byte i holds bits 8i to 8i+7, lowest first: 0x01020304 becomes 04 03 02 01.
std::string littleEndian32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
    return bytes;
}

// `body` framed as the format says, written here independently of the encoder.
std::string frame(const std::string& body) {
    // The checksum covers the length as well as the body, so damage to either shows. A body of 9
    // bytes gives a frame of 4 + 9 + 4 = 17.
    const std::string framed = littleEndian32(static_cast<std::uint32_t>(body.size())) + body;
    return framed + littleEndian32(Crc32(framed));
}

std::string encoded(const Record& record) {
    std::string bytes;
    AppendRecord(bytes, record);
    return bytes;
}

TEST(Crc32, MatchesTheStandardCheckValues) {
    EXPECT_EQ(Crc32(""), 0u);
    EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    // The s suffix keeps the four zero bytes, where a plain literal would end at the first. Eight
    // zeroes would read as length 0 with checksum 0, but a zero length field alone already gives
    // 0x2144DF1C.
    EXPECT_EQ(Crc32("\0\0\0\0"s), 0x2144DF1Cu);  // zeroes left by a crash do not pass as a record
}

// The expected bytes are spelled out by hand, so a layout change made alike in encoder and
// decoder, which a round trip would miss, fails here.
TEST(RecordLayout, IsLittleEndianWithLengthPrefixes) {
    // Each byte of the id is different, so a wrong byte order cannot pass.
    EXPECT_EQ(encoded({.kind = RecordKind::kSettled, .id = 0x0102030405060708}),
              frame("\x03\x08\x07\x06\x05\x04\x03\x02\x01"s));
    EXPECT_EQ(encoded({.kind = RecordKind::kRead,
                       .id = 1,
                       .uuid = "u",
                       .key = "k",
                       .usage = 1.0,
                       .ids = {2}}),
              frame("\x01"                                                  // kind
                    "\x01\x00\x00\x00\x00\x00\x00\x00"                      // id
                    "\x00\x00\x00\x00\x00\x00\xF0\x3F"                      // 1.0 as IEEE-754 bits
                    "\x01\x00\x00\x00u\x01\x00\x00\x00k"                    // uuid and key
                    "\x01\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00"s));  // merged ids
    // The literal is split before "b1" because b is a hex digit and would be drawn into the \x00
    // escape. The s suffix on the last piece applies to the whole joined literal, so its zero
    // bytes are kept.
    EXPECT_EQ(encoded({.kind = RecordKind::kBatchSent,
                       .ids = {4, 3},
                       .batch = "b1",
                       .sentAt = -2}),  // before the epoch: a clock set wrong still reads back
              frame("\x06"              // kind
                    "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF"  // sentAt
                    "\x02\x00\x00\x00"                  // the batch's length
                    "b1"                                // the batch
                    "\x02\x00\x00\x00"                  // the ids, in order given
                    "\x04\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00"s));
    EXPECT_EQ(encoded({.kind = RecordKind::kDoubtful, .id = 0x0102}),
              frame("\x07\x02\x01\x00\x00\x00\x00\x00\x00"s));
}

TEST(RecordLayout, EveryKindReadsBackExactly) {
    // The list goes to the edges: the largest id, the smallest positive double, times at both ends
    // of the 64-bit range, empty and 300-byte batches, and 1000 equal ids.
    const std::vector<Record> records = {
        {.kind = RecordKind::kRead, .id = 7, .uuid = "8d9f6d2e", .key = "user", .usage = 0.1},
        {.kind = RecordKind::kRead,
         .id = std::numeric_limits<std::uint64_t>::max(),
         .uuid = "",
         .key = "\0\xff\n\r\x80 key"s,  // user keys may hold any bytes
         .usage = std::numeric_limits<double>::denorm_min(),
         .ids = {1, 2, 3}},
        {.kind = RecordKind::kRead, .id = 8, .usage = 1e300},
        {.kind = RecordKind::kBatchSent, .ids = std::vector<std::uint64_t>(1000, 9), .batch = "b"},
        {.kind = RecordKind::kSettled, .id = 42},
        {.kind = RecordKind::kCarried, .id = 43},
        {.kind = RecordKind::kNextId, .id = 44},
        {.kind = RecordKind::kBatchSent,
         .ids = {9, 3, 7},
         .batch = "0123456789abcdef0123456789ABCDEF",
         .sentAt = 1'700'000'000},
        {.kind = RecordKind::kBatchSent,
         .ids = {1},
         .batch = "",
         .sentAt = std::numeric_limits<std::int64_t>::min()},
        {.kind = RecordKind::kBatchSent,
         .ids = std::vector<std::uint64_t>(1000, 9),
         .batch = std::string(300, 'f'),
         .sentAt = std::numeric_limits<std::int64_t>::max()},
        {.kind = RecordKind::kDoubtful, .id = 45},
    };
    for (const Record& record : records) {
        SCOPED_TRACE(static_cast<int>(record.kind));
        // The four letters after the record check that decoding stops at its end: the reported
        // size must leave them out.
        const std::string bytes = encoded(record) + "next";
        auto decoded = DecodeRecord(bytes);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->size, bytes.size() - 4);
        // Fields that a kind does not carry stay at their defaults in the list above, and must
        // come back that way.
        const Record& back = decoded->record;
        EXPECT_EQ(back.kind, record.kind);
        EXPECT_EQ(back.id, record.id);
        EXPECT_EQ(back.uuid, record.uuid);
        EXPECT_EQ(back.key, record.key);
        // The bits are compared because == would take -0.0 for 0.0, and the usage has to come back
        // exactly.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back.usage),
                  std::bit_cast<std::uint64_t>(record.usage));
        EXPECT_EQ(back.ids, record.ids);
        EXPECT_EQ(back.batch, record.batch);
        EXPECT_EQ(back.sentAt, record.sentAt);
    }
}

TEST(RecordLayout, NamesWhyBytesAreNoRecord) {
    // This record has 17 bytes: 4 of length, 9 of body (kind and id) and 4 of checksum. The cuts
    // at 3, 10 and 16 fall into these parts in turn; at 3 the length itself is incomplete, so the
    // error can name no total.
    const std::string settled = encoded({.kind = RecordKind::kSettled, .id = 1});
    std::string badChecksum = settled;
    // One bit of the stored checksum is flipped, while length and body stay intact.
    badChecksum.back() ^= 0x01;
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    // The bodies passed to frame() get a matching checksum, so the refusal must come from the kind
    // or the fields. Kinds 0, 8 and 9 lie outside the known ones. Counts are set against the bytes
    // that follow: E8 03 claims 1000 ids where 8 bytes hold one, a batch length of 9 has 5 bytes
    // left, and a string length of 255 has one. Kind 4 with 9 zeroes has one byte more than its id
    // needs, and the batch with no ids ends where their count should stand.
    const std::vector<Case> cases = {
        {"a length cut short", settled.substr(0, 3), "a record cut short (3 bytes)"},
        {"a body cut short", settled.substr(0, 10), "a record cut short (10 bytes of 17)"},
        {"a checksum cut short", settled.substr(0, 16), "a record cut short (16 bytes of 17)"},
        {"a changed byte", badChecksum, "a record whose checksum does not match"},
        {"an empty body", frame(""), "a record of a kind this version does not write"},
        {"an unknown kind", frame("\x09"s + std::string(8, '\0')),
         "a record of a kind this version does not write"},
        {"kind zero", frame("\x00"s + std::string(8, '\0')),
         "a record of a kind this version does not write"},
        {"the kind after the last", frame("\x08"s + std::string(8, '\0')),
         "a record of a kind this version does not write"},
        {"an id cut short", frame("\x03\x01\x00\x00\x00"s), "a record whose fields do not fit it"},
        {"bytes after the fields", frame("\x04"s + std::string(9, '\0')),
         "a record whose fields do not fit it"},
        {"more ids than bytes", frame("\x02\xE8\x03\x00\x00"s + std::string(8, '\0')),
         "a record whose fields do not fit it"},
        {"a batch with no ids", frame("\x06"s + std::string(8, '\0') + "\x01\0\0\0b"s),
         "a record whose fields do not fit it"},
        {"a batch longer than the body",
         frame("\x06"s + std::string(8, '\0') + "\x09\0\0\0b\0\0\0\0"s),
         "a record whose fields do not fit it"},
        {"a doubtful id cut short", frame("\x07\x01\x00"s), "a record whose fields do not fit it"},
        {"a string longer than the body", frame("\x01"s + std::string(16, '\0') + "\xFF\0\0\0u"s),
         "a record whose fields do not fit it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = DecodeRecord(c.bytes);
        // A decode that succeeds ends the test here, since there would be no error to read below.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, c.error);
    }
}

TEST(Header, TellsThisFormatFromOthers) {
    struct Case {
        std::string file;
        // Nothing when the file can be taken as this format, otherwise the expected message.
        std::optional<std::string> foreign;
    };
    const std::string newer = "a usage journal of version 2, newer than this program reads (1)";
    // An empty file and a header cut short count as this format, and bytes after the header line
    // do not matter. A whole line with a number above 1 is named as newer. Version 0, a letter, a
    // space after the number, a missing line end after 2 and a number too large for 64 bits
    // (99999999999999999999) are no journal at all.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"skerro usage", std::nullopt},  // cut short while being created
        {"skerro usage journal 1\n", std::nullopt},
        {"skerro usage journal 1\n\x09\x00\x00\x00"s, std::nullopt},
        {"skerro usage journal 2\n", newer},
        {"skerro usage journal 2\n\x01\x02"s, newer},
        {"skerro usage journal 17\n",
         "a usage journal of version 17, newer than this program reads (1)"},
        {"skerro usage journal 0\n", "not a usage journal"},
        {"skerro usage journal 2", "not a usage journal"},
        {"skerro usage journal x\n", "not a usage journal"},
        {"skerro usage journal 99999999999999999999\n", "not a usage journal"},
        {"skerro usage journal 1 \n", "not a usage journal"},
        {"SQLite format 3\0"s, "not a usage journal"},
        {"\n", "not a usage journal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(ForeignFormat(c.file), c.foreign);
    }
}

}  // namespace
}  // namespace skerro::journal
