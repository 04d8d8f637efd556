#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "storage/open_sockets.h"
#include "storage/reply.h"
#include "storage/resp_reader.h"
#include "storage/socket.h"

namespace skerro::storage {

// One open connection to the server: a socket and the decoder of what it receives. Used by one
// thread at a time.
class Connection {
public:
    explicit Connection(Socket socket) : socket_(std::move(socket)) {}

    // Sends encoded command bytes; `sent` tells how many left, also on failure.
    [[nodiscard]] Status Send(std::string_view bytes, std::size_t& sent);
    // The next reply, waiting without limit. An error reply of the server is a reply here; an
    // error result means the connection is of no further use (broken, ended, or a protocol
    // error, whose code is kOther). A connection ended because the master moved fails with
    // "redis: store master moved" (kUnavailable).
    [[nodiscard]] Result<Reply> Receive();

    // Keeps the socket listed in `sockets` for as long as the connection lives.
    void ListIn(OpenSockets& sockets, std::string address) {
        listed_ = sockets.Add(socket_.Fd(), std::move(address));
    }
    // Lifts the bound on each wait that the dialer set: a subscription may wait long for a
    // message.
    void WaitWithoutLimit() { socket_.WaitWithoutLimit(); }

    // Whether reply bytes arrived beyond the replies read.
    bool HasUnreadData() const { return reader_.HasPending(); }
    // Whether the connection looks fit for a new command: nothing unread, not closed by the
    // server. Never waits.
    bool IsIdle() const { return !reader_.HasPending() && socket_.IsQuiet(); }

    // The socket's descriptor, for a shutdown from another thread that ends a blocked read.
    int Fd() const { return socket_.Fd(); }

    std::chrono::steady_clock::time_point lastUsed{};

private:
    // The error of a failed read or write: the master's move, when that ended the connection.
    Error failure(Error error) const;

    Socket socket_;
    RespReader reader_;
    std::unique_ptr<OpenSockets::Entry> listed_;  // last: it goes before the socket closes
};

}  // namespace skerro::storage
