#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerro::storage {

class TlsSession;

// An open stream socket, closed when this goes. Reads and writes block without a deadline; once
// secured, they go through the TLS session.
class Socket {
public:
    Socket();
    explicit Socket(int fd);
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    void Close();
    // From now on every read, write and look at the stream goes through `session`, which runs
    // over this socket and goes with it.
    void Secure(std::unique_ptr<TlsSession> session);

    // Writes every byte. `sent` tells how many left, also on failure.
    [[nodiscard]] Status WriteAll(std::string_view bytes, std::size_t& sent);
    // Reads what has arrived, at least one byte; the end of the stream is the error "EOF".
    [[nodiscard]] Result<std::size_t> ReadSome(std::span<char> into);
    // Reads exactly `into.size()` bytes.
    [[nodiscard]] Status ReadExact(std::span<char> into);
    // Lifts the bounds on waits that SO_RCVTIMEO and SO_SNDTIMEO set.
    void WaitWithoutLimit();
    // False when the peer has closed the stream, reset it or sent bytes that nobody asked for;
    // never waits.
    bool IsQuiet() const;

private:
    int fd_ = -1;
    std::unique_ptr<TlsSession> tls_;
};

// The error for a failed socket call `operation` with errno `error`.
Error SocketError(std::string_view operation, int error);

}  // namespace skerro::storage
