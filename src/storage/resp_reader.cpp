/*
 * Decodes RESP replies from bytes that may arrive split at any point. Bytes enter one buffer
 * through Feed, or through Prepare and Commit, and Next consumes them from begin_ towards end_. It
 * gives a whole reply, nothing when more bytes are needed, or an error that every later call
 * repeats. Work in progress lives in pendingString_, a string whose header is read but whose body
 * is not complete, and in stack_, the open aggregates, so decoding resumes where it stopped and
 * nesting needs no recursion.
 */
#include "storage/resp_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace skerro::storage {
namespace {

// A buffer that a large reply grew is let go once that reply is done.
constexpr std::size_t kKeptCapacity = 256 * 1024;
// Elements reserved up front for an aggregate, whatever count it announces.
constexpr std::int64_t kReservedElements = 1024;

// std::from_chars takes no leading plus, so it is removed first; a lone "+" is left in place and
// fails. The whole text must be used, so "12a" is refused, as is a value that overflows 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<double> parseDouble(std::string_view text) {
    // "+-1" keeps its plus, so that from_chars rejects it instead of reading -1.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Checked before the range error: "1e999x" is refused for its tail, while "1e999" goes on to
    // become infinity.
    if (end != text.data() + text.size() || text.empty()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Still a number: take the nearest double (an infinity, or zero), as strtod gives it.
        return std::strtod(std::string(text).c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

bool isBigNumber(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string printable(std::string_view text) {
    constexpr std::size_t kShown = 32;
    std::string out;
    for (char c : text.substr(0, kShown)) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second. Either way they are written as hex, a newline as
        // \x0a.
        if (c >= 0x20 && c < 0x7f) {
            out += c;
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
            out += kHex[static_cast<unsigned char>(c) & 0xf];
        }
    }
    if (text.size() > kShown) out += "...";
    return out;
}

}  // namespace

RespReader::RespReader(Limits limits) : limits_(limits) {}

void RespReader::Feed(std::string_view bytes) {
    if (bytes.empty()) return;
    std::span<char> room = Prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    Commit(bytes.size());
}

// The span covers all free room and may be longer than asked. It is good only until the buffer
// next moves or is released, so fill it and call Commit before another Prepare, Feed or Next.
// Commit does not check that its count fits the span.
std::span<char> RespReader::Prepare(std::size_t size) {
    reserve(size);
    return {data_.get() + end_, capacity_ - end_};
}

void RespReader::Commit(std::size_t count) { end_ += count; }

void RespReader::reserve(std::size_t size) {
    if (capacity_ - end_ >= size) return;
    // Decoded bytes are dropped first; only then does the buffer grow.
    if (begin_ > 0) {
        // The held bytes move to the front and the offsets shift with them: begin 100, end 160,
        // scan 160 become 0, 60, 60.
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        scanFrom_ -= begin_;
        begin_ = 0;
        if (capacity_ - end_ >= size) return;
    }
    // Here begin_ is 0, so end_ is the number of bytes held. With 60 held and capacity 100, asking
    // for 500 gives max(560, 200) = 560; doubling keeps small requests from reallocating each
    // time.
    std::size_t capacity = std::max(end_ + size, capacity_ * 2);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

// True in the middle of a reply even when the buffer is empty, as after the header of an array
// whose elements have not come yet.
bool RespReader::HasPending() const {
    return end_ > begin_ || pendingString_.has_value() || !stack_.empty();
}

std::size_t RespReader::Wanted() const {
    if (!pendingString_) return 0;
    // The 2 is the closing CRLF. A string of 1000 bytes with 200 held wants 802 more. Zero can
    // also mean that the length is not known yet, not that the reply is complete.
    std::size_t needed = pendingString_->length + 2;
    std::size_t held = end_ - begin_;
    return needed > held ? needed - held : 0;
}

std::unexpected<Error> RespReader::fail(std::string reason) {
    // Kept because after a malformed reply there is no telling where the next one starts.
    failure_ = Error("redis: protocol error: " + reason);
    return std::unexpected(*failure_);
}

Result<std::optional<std::string_view>> RespReader::nextLine() {
    const char* base = data_.get();
    const void* found =
        end_ > scanFrom_ ? std::memchr(base + scanFrom_, '\n', end_ - scanFrom_) : nullptr;
    // The length is judged before the line end, and by the same measure whether the end has
    // arrived or not, so that where the reads happen to split the bytes changes nothing.
    const std::size_t scanned =
        (found == nullptr ? end_
                          : static_cast<std::size_t>(static_cast<const char*>(found) - base)) -
        begin_;
    // The extra 1 is the CR, which is counted while the LF is not. With a limit of 10, a line of
    // 10 bytes scans as 11 and passes; one of 11 scans as 12 and fails.
    if (scanned > limits_.maxLineLength + 1) {
        return fail("line longer than " + std::to_string(limits_.maxLineLength) + " bytes");
    }
    if (found == nullptr) {
        // The next call searches only the bytes that arrive after these.
        scanFrom_ = end_;
        return std::nullopt;
    }
    std::size_t newline = static_cast<const char*>(found) - base;
    // The first test keeps the second from reading a byte before the line.
    if (newline == begin_ || base[newline - 1] != '\r') return fail("line not ended by CRLF");
    std::string_view line(base + begin_, newline - 1 - begin_);
    // The line counts as consumed from here, yet the returned view still points into the buffer,
    // so its contents must be copied before the buffer changes.
    begin_ = newline + 1;
    scanFrom_ = begin_;
    return line;
}

// Returns a finished reply, or nothing after noting in pendingString_ or stack_ what is still to
// come. An empty attribute also gives nothing, but leaves no state behind.
Result<std::optional<Reply>> RespReader::startElement(std::string_view line) {
    if (line.empty()) return fail("empty line");
    const char kind = line.front();
    const std::string_view body = line.substr(1);
    Reply reply;
    switch (kind) {
        case '+':
        case '-':
            reply.type = kind == '+' ? ReplyType::kSimpleString : ReplyType::kError;
            reply.text.assign(body);
            return reply;
        case ':': {
            std::optional<std::int64_t> value = parseInteger(body);
            if (!value) return fail("invalid integer \"" + printable(body) + "\"");
            reply.type = ReplyType::kInteger;
            reply.integer = *value;
            return reply;
        }
        case ',': {
            std::optional<double> value = parseDouble(body);
            if (!value) return fail("invalid double \"" + printable(body) + "\"");
            reply.type = ReplyType::kDouble;
            reply.number = *value;
            return reply;
        }
        case '#':
            if (body != "t" && body != "f") {
                return fail("invalid boolean \"" + printable(body) + "\"");
            }
            reply.type = ReplyType::kBoolean;
            reply.integer = body == "t" ? 1 : 0;
            return reply;
        case '_':
            if (!body.empty()) return fail("invalid null \"" + printable(body) + "\"");
            // A fresh Reply is already of type kNull; the two -1 lengths below rely on this too.
            return reply;
        case '(':
            if (!isBigNumber(body)) return fail("invalid big number \"" + printable(body) + "\"");
            reply.type = ReplyType::kBigNumber;
            reply.text.assign(body);
            return reply;
        case '$':
        case '!':
        case '=': {
            std::optional<std::int64_t> length = parseInteger(body);
            if (!length) return fail("invalid string length \"" + printable(body) + "\"");
            if (*length == -1 && kind == '$') return reply;  // the RESP2 null
            if (*length < 0) return fail("invalid string length " + std::to_string(*length));
            if (*length > limits_.maxBulkLength) {
                return fail("string length " + std::to_string(*length) + " over the limit of " +
                            std::to_string(limits_.maxBulkLength));
            }
            ReplyType type = kind == '$'   ? ReplyType::kBulkString
                             : kind == '!' ? ReplyType::kError
                                           : ReplyType::kVerbatim;
            // The body may be in the buffer already, so finishing it is tried at once.
            pendingString_ = PendingString{type, static_cast<std::size_t>(*length)};
            return finishString();
        }
        case '*':
        case '~':
        case '%':
        case '>':
        case '|': {
            std::optional<std::int64_t> count = parseInteger(body);
            if (!count) return fail("invalid aggregate length \"" + printable(body) + "\"");
            if (*count == -1 && kind == '*') return reply;  // the RESP2 null array
            if (*count < 0) return fail("invalid aggregate length " + std::to_string(*count));
            if (*count > limits_.maxAggregateCount) {
                return fail("aggregate length " + std::to_string(*count) + " over the limit of " +
                            std::to_string(limits_.maxAggregateCount));
            }
            // Counts the aggregates still open around this one. With a depth limit of 2, a third
            // level is refused, even if it is empty.
            if (stack_.size() >= limits_.maxDepth) {
                return fail("nesting deeper than " + std::to_string(limits_.maxDepth));
            }
            reply.type = kind == '*'   ? ReplyType::kArray
                         : kind == '~' ? ReplyType::kSet
                         : kind == '>' ? ReplyType::kPush
                                       : ReplyType::kMap;
            const bool pairs = kind == '%' || kind == '|';
            // Maps and attributes announce pairs, so a count of 2 means 4 elements to read.
            const std::int64_t elements = pairs ? *count * 2 : *count;
            // Next closes a frame only when an element arrives in it, so an empty aggregate has to
            // be finished here without a frame.
            if (elements == 0) {
                if (kind == '|') return std::nullopt;  // an empty attribute: nothing to drop
                return reply;
            }
            reply.elements.reserve(static_cast<std::size_t>(std::min(elements, kReservedElements)));
            stack_.push_back(Frame{std::move(reply), elements, kind == '|'});
            return std::nullopt;
        }
        default:
            return fail("unknown reply type \"" + printable(line.substr(0, 1)) + "\"");
    }
}

Result<std::optional<Reply>> RespReader::finishString() {
    const std::size_t length = pendingString_->length;
    // Nothing is consumed until the body and its CRLF are both there; a length of 5 needs 7 bytes.
    if (end_ - begin_ < length + 2) return std::nullopt;
    const char* at = data_.get() + begin_;
    // The end is found by length, not by searching, so the body may itself contain CRLF.
    if (at[length] != '\r' || at[length + 1] != '\n') return fail("string not ended by CRLF");
    Reply reply;
    reply.type = pendingString_->type;
    std::string_view text(at, length);
    if (reply.type == ReplyType::kVerbatim) {
        // "txt:" or "mkd:" names the format; the text follows.
        if (length < 4 || text[3] != ':') return fail("verbatim string without a format");
        text.remove_prefix(4);
    }
    reply.text.assign(text);
    begin_ += length + 2;
    scanFrom_ = begin_;
    pendingString_.reset();
    return reply;
}

Result<std::optional<Reply>> RespReader::Next() {
    if (failure_) return std::unexpected(*failure_);
    while (true) {
        std::optional<Reply> element;
        if (pendingString_) {
            SKERRO_ASSIGN_OR_RETURN(element, finishString());
            if (!element) return std::nullopt;
        } else {
            SKERRO_ASSIGN_OR_RETURN(std::optional<std::string_view> line, nextLine());
            if (!line) return std::nullopt;
            SKERRO_ASSIGN_OR_RETURN(element, startElement(*line));
            // Either something was opened or an empty attribute was skipped; the next turn reads
            // on from the state left behind.
            if (!element) continue;
        }
        // Hand the finished element up through every aggregate that it completes.
        while (element) {
            if (stack_.empty()) {
                // Only a fully drained buffer can be rewound or released, since otherwise it holds
                // the start of the next reply.
                if (begin_ == end_) {
                    begin_ = end_ = scanFrom_ = 0;
                    if (capacity_ > kKeptCapacity) {
                        data_.reset();
                        capacity_ = 0;
                    }
                }
                return element;
            }
            Frame& top = stack_.back();
            top.reply.elements.push_back(std::move(*element));
            element.reset();
            // For an array of two integers, the first takes remaining from 2 to 1 and leaves to
            // read more. The second takes it to 0, and the array itself becomes the element, to be
            // returned or added to its parent.
            if (--top.remaining > 0) break;
            // Moved out first, because pop_back destroys what top refers to.
            Frame done = std::move(top);
            stack_.pop_back();
            // A finished attribute is dropped here and never reaches its parent, so it does not
            // use up one of the parent's announced elements.
            if (!done.attribute) element = std::move(done.reply);
        }
    }
}

}  // namespace skerro::storage
