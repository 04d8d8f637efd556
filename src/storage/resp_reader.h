#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/reply.h"

namespace skerro::storage {

// Decodes a stream of replies, RESP3 and RESP2 alike, from bytes handed over as they arrive. It
// never touches a socket. Work done on a partial reply is kept: each call goes on from where the
// last one stopped, so a large reply that arrives in many pieces is read once. Every length a
// peer announces is checked against the limits before anything is allocated for it.
class RespReader {
public:
    struct Limits {
        std::size_t maxDepth = 64;                       // nested aggregates
        std::int64_t maxBulkLength = 512 * 1024 * 1024;  // bytes of one string
        std::int64_t maxAggregateCount = 1 << 24;        // elements of one aggregate
        std::size_t maxLineLength = 64 * 1024;           // a header or simple string line
    };

    RespReader() : RespReader(Limits{}) {}
    explicit RespReader(Limits limits);
    RespReader(RespReader&&) noexcept = default;
    RespReader& operator=(RespReader&&) noexcept = default;

    // Appends received bytes.
    void Feed(std::string_view bytes);
    // Room for at least `size` bytes to be received into directly; Commit says how many came.
    std::span<char> Prepare(std::size_t size);
    void Commit(std::size_t count);

    // The next complete reply, or nothing while more bytes are needed. A protocol error or a
    // broken limit is returned as an error, and from then on every call returns it again.
    [[nodiscard]] Result<std::optional<Reply>> Next();

    // Whether bytes or a partial reply are held beyond the replies returned so far.
    bool HasPending() const;
    // How many more bytes the string being read needs at least; 0 when unknown.
    std::size_t Wanted() const;

private:
    struct Frame {
        Reply reply;
        std::int64_t remaining = 0;  // elements still to come
        bool attribute = false;      // dropped when complete
    };
    struct PendingString {
        ReplyType type;
        std::size_t length;
    };

    // The next complete line without its CRLF, nothing when incomplete, or an error.
    Result<std::optional<std::string_view>> nextLine();
    // Decodes the element whose header is `line`: a finished reply, or nothing when the element
    // goes on (a string awaiting its bytes, or an aggregate pushed on the stack).
    Result<std::optional<Reply>> startElement(std::string_view line);
    Result<std::optional<Reply>> finishString();
    std::unexpected<Error> fail(std::string reason);
    void reserve(std::size_t size);

    Limits limits_;
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;     // first byte not yet decoded
    std::size_t end_ = 0;       // one past the last received byte
    std::size_t scanFrom_ = 0;  // where the search for the line end goes on
    std::optional<PendingString> pendingString_;
    std::vector<Frame> stack_;
    std::optional<Error> failure_;
};

}  // namespace skerro::storage
