#include "storage/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skerro::storage {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Socket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Error SocketError(std::string_view operation, int error) {
    char reason[128];
    std::string text(operation);
    text += ": ";
    text += strerror_r(error, reason, sizeof(reason));  // the GNU form returns the text
    return Error(std::move(text), ErrorCode::kUnavailable);
}

Status Socket::WriteAll(std::string_view bytes, std::size_t& sent) {
    sent = 0;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SocketError("write", errno));
        }
        sent += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> Socket::ReadSome(std::span<char> into) {
    while (true) {
        ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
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

bool Socket::IsQuiet() const {
    char byte;
    while (true) {
        ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace skerro::storage
