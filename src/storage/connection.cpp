/*
 * Sends command bytes and decodes replies over one socket, with Receive going back and forth
 * between decoder and socket until a whole reply is there, and failure swapping in the
 * master-moved error once the listing says the socket was ended.
 */
#include "storage/connection.h"

#include <algorithm>

namespace skerro::storage {
namespace {

// A reply usually fits the first read; a long string is read in larger steps.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kLargestRead = 4 * 1024 * 1024;

}  // namespace

Status Connection::Send(std::string_view bytes, std::size_t& sent) {
    Status written = socket_.WriteAll(bytes, sent);
    if (!written) return std::unexpected(failure(std::move(written).error()));
    return written;
}

Result<Reply> Connection::Receive() {
    while (true) {
        SKERRO_ASSIGN_OR_RETURN(std::optional<Reply> reply, reader_.Next());
        if (reply) return std::move(*reply);
        // Wanting 100 bytes still offers 16 KiB of room; wanting 10 MiB offers 4 MiB, and the loop
        // reads on.
        std::span<char> room =
            reader_.Prepare(std::clamp(reader_.Wanted(), kReadSize, kLargestRead));
        Result<std::size_t> received = socket_.ReadSome(room);
        if (!received) return std::unexpected(failure(std::move(received).error()));
        reader_.Commit(*received);
    }
}

Error Connection::failure(Error error) const {
    if (listed_ != nullptr && listed_->Ended()) {
        return Error("redis: store master moved", ErrorCode::kUnavailable);
    }
    return error;
}

}  // namespace skerro::storage
