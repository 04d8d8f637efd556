/*
 * Decodes protobuf wire bytes by hand in one forward pass. ReadCounterAnswer walks the top-level
 * fields and gives each Stat to readStat, and both pull their bytes through one Cursor, which
 * hides where the pieces join. A failed read at any level ends the whole pass with the same error.
 */
#include "delivery/vless/proxy/counter_answer.h"

#include <algorithm>
#include <string>

namespace skerro::delivery::vless {
namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Reads across the pieces as one run of bytes, counting how far it has come.
class Cursor {
public:
    // Settling at once skips leading empty pieces, so an answer of nothing but empty pieces is at
    // its end from the start. From then on, at_ points at a readable byte unless AtEnd().
    explicit Cursor(std::span<const std::string_view> pieces) : pieces_(pieces) { settle(); }

    std::size_t Offset() const { return offset_; }
    bool AtEnd() const { return piece_ == pieces_.size(); }

    bool Byte(std::uint8_t& out) {
        if (AtEnd()) return false;
        out = static_cast<std::uint8_t>(pieces_[piece_][at_]);
        advance(1);
        return true;
    }

    // Seven bits a byte, lowest first, the high bit saying that more follow: 0xAC 0x02 is 44 + (2
    // << 7) = 300. The shift stops at 63, the tenth byte.
    bool Varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            std::uint8_t byte = 0;
            if (!Byte(byte)) return false;
            out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }

    // `size` bytes: a view into a piece when they lie in one, else copied into `scratch`.
    bool Bytes(std::size_t size, std::string& scratch, std::string_view& out) {
        if (!AtEnd() && pieces_[piece_].size() - at_ >= size) {
            out = pieces_[piece_].substr(at_, size);
            advance(size);
            return true;
        }
        // The bytes straddle pieces, so they are joined here; the view then lasts only until
        // scratch is next written.
        scratch.clear();
        while (scratch.size() < size) {
            if (AtEnd()) return false;
            const std::size_t take = std::min(size - scratch.size(), pieces_[piece_].size() - at_);
            scratch.append(pieces_[piece_].substr(at_, take));
            advance(take);
        }
        out = scratch;
        return true;
    }

    bool Skip(std::size_t size) {
        while (size > 0) {
            if (AtEnd()) return false;
            const std::size_t take = std::min(size, pieces_[piece_].size() - at_);
            advance(take);
            size -= take;
        }
        return true;
    }

private:
    void advance(std::size_t count) {
        at_ += count;
        offset_ += count;
        settle();
    }
    // Steps over the pieces that are used up, and the empty ones.
    void settle() {
        while (piece_ < pieces_.size() && at_ == pieces_[piece_].size()) {
            ++piece_;
            at_ = 0;
        }
    }

    std::span<const std::string_view> pieces_;
    std::size_t piece_ = 0;
    std::size_t at_ = 0;
    std::size_t offset_ = 0;
};

Error cutShort() { return Error("the counters' answer is cut short or malformed"); }

// Passes over a field of `type` that is not read.
bool skipField(Cursor& cursor, std::uint32_t type) {
    std::uint64_t ignored = 0;
    switch (type) {
        case kVarint:
            return cursor.Varint(ignored);
        case kFixed64:
            return cursor.Skip(8);
        case kFixed32:
            return cursor.Skip(4);
        case kLengthDelimited:
            // A length beyond the answer needs no check of its own: Skip fails when the pieces run
            // out.
            return cursor.Varint(ignored) && cursor.Skip(ignored);
        default:
            return false;  // a group, or no wire type at all
    }
}

// One Stat of `size` bytes: its name (a view into the pieces or `scratch`) and value.
bool readStat(Cursor& cursor, std::size_t size, std::string& scratch, std::string_view& name,
              std::int64_t& value) {
    // If a huge size makes this sum wrap, end falls below the offset, the loop is not entered and
    // the last comparison refuses the Stat.
    const std::size_t end = cursor.Offset() + size;
    value = 0;
    // The caller reuses `name`, so a Stat without one would otherwise show the previous Stat's.
    name = {};
    while (cursor.Offset() < end) {
        std::uint64_t tag = 0;
        if (!cursor.Varint(tag)) return false;
        // A tag of 0x0A, 10, is field 10 >> 3 = 1 of type 10 & 7 = 2: the name.
        const auto field = tag >> 3;
        const auto type = static_cast<std::uint32_t>(tag & 7);
        if (field == 1 && type == kLengthDelimited) {
            std::uint64_t length = 0;
            if (!cursor.Varint(length) || length > end - cursor.Offset()) return false;
            if (!cursor.Bytes(length, scratch, name)) return false;
        } else if (field == 2 && type == kVarint) {
            std::uint64_t raw = 0;
            if (!cursor.Varint(raw)) return false;
            // A negative int64 travels as its 64-bit two's complement, which the cast restores:
            // all ones becomes -1.
            value = static_cast<std::int64_t>(raw);
        } else if (!skipField(cursor, type)) {
            return false;
        }
    }
    // A tag, value or skipped field may have read on past the Stat's end; the offset then lies
    // beyond it and the Stat is refused.
    return cursor.Offset() == end;
}

}  // namespace

Result<std::size_t> ReadCounterAnswer(std::span<const std::string_view> pieces,
                                      const CounterVisit& visit) {
    Cursor cursor(pieces);
    std::string scratch;
    std::string_view name;
    std::size_t counters = 0;
    while (!cursor.AtEnd()) {
        std::uint64_t tag = 0;
        if (!cursor.Varint(tag)) return std::unexpected(cutShort());
        const auto type = static_cast<std::uint32_t>(tag & 7);
        // Field 1 with another wire type is passed over like an unknown field.
        if ((tag >> 3) != 1 || type != kLengthDelimited) {
            if (!skipField(cursor, type)) return std::unexpected(cutShort());
            continue;
        }
        std::uint64_t size = 0;
        std::int64_t value = 0;
        if (!cursor.Varint(size) || !readStat(cursor, size, scratch, name, value)) {
            return std::unexpected(cutShort());
        }
        // Runs as the bytes are read, so when a later Stat is malformed, the counters before it
        // have already been visited although the result is an error.
        visit(name, value);
        ++counters;
    }
    return counters;
}

}  // namespace skerro::delivery::vless
