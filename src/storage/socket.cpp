/*
 * Owns one descriptor and, once secured, the TLS session over it, and turns the socket calls into
 * results with error text. Reads, writes and the quiet check go to the session when there is one,
 * otherwise to the descriptor. Moving hands both over, and closing drops the session first.
 */
#include "storage/socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage/tls_session.h"
#include "common/system_error.h"

namespace skerro::storage {

// Out of line, where the TLS session is a complete type.
Socket::Socket() = default;

// Takes ownership of `fd`, which is closed with this object; a negative one makes a socket that is
// not open.
Socket::Socket(int fd) : fd_(fd) {}

Socket::~Socket() { Close(); }

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), tls_(std::move(other.tls_)) {
    // Without this both objects would close the same descriptor, which by then may be in use for
    // something else.
    other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Moving onto itself would otherwise close the descriptor it is about to keep.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        tls_ = std::move(other.tls_);
        other.fd_ = -1;
    }
    return *this;
}

void Socket::Close() {
    tls_.reset();  // before the socket it runs over
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close, or the destructor after one, do nothing.
    fd_ = -1;
}

void Socket::Secure(std::unique_ptr<TlsSession> session) { tls_ = std::move(session); }

Error SocketError(std::string_view operation, int error) {
    return Error(std::string(operation) + ": " + SystemErrorText(error), ErrorCode::kUnavailable);
}

Status Socket::WriteAll(std::string_view bytes, std::size_t& sent) {
    if (tls_ != nullptr) return tls_->Write(bytes, sent);
    sent = 0;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SocketError("write", errno));
        }
        // The kernel may take only part: of 10 bytes it takes 6, the loop goes on with 4, and a
        // failure then leaves `sent` at 6.
        sent += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> Socket::ReadSome(std::span<char> into) {
    if (tls_ != nullptr) return tls_->Read(into);
    while (true) {
        ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        // recv also gives 0 for an empty buffer, so `into` must have room; ReadExact never passes
        // an empty one.
        if (n == 0) return Fail("EOF", ErrorCode::kUnavailable);
        if (errno != EINTR) return std::unexpected(SocketError("read", errno));
    }
}

Status Socket::ReadExact(std::span<char> into) {
    while (!into.empty()) {
        SKERRO_ASSIGN_OR_RETURN(std::size_t n, ReadSome(into));
        into = into.subspan(n);
    }
    return {};
}

void Socket::WaitWithoutLimit() {
    const timeval none{.tv_sec = 0, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
}

bool Socket::IsQuiet() const {
    if (tls_ != nullptr) return tls_->IsQuiet();
    char byte;
    while (true) {
        // MSG_PEEK leaves a waiting byte in place for the next read. Only "nothing there yet"
        // counts as quiet: 0 is a closed stream, 1 an unexpected byte.
        ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace skerro::storage
