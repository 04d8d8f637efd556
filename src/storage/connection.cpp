#include "storage/connection.h"

#include <algorithm>

namespace skerro::storage {
namespace {

// A reply usually fits the first read; a long string is read in larger steps.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kLargestRead = 4 * 1024 * 1024;

}  // namespace

Result<Reply> Connection::Receive() {
    while (true) {
        SKERRO_ASSIGN_OR_RETURN(std::optional<Reply> reply, reader_.Next());
        if (reply) return std::move(*reply);
        std::span<char> room =
            reader_.Prepare(std::clamp(reader_.Wanted(), kReadSize, kLargestRead));
        SKERRO_ASSIGN_OR_RETURN(std::size_t received, socket_.ReadSome(room));
        reader_.Commit(received);
    }
}

}  // namespace skerro::storage
