#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/socket_bio.h"

struct ssl_st;
struct ssl_ctx_st;

namespace skerro::storage {

// A TLS client session over a connected stream socket that it does not own. Blocking, without
// deadlines, like the socket; used by one thread at a time. Nothing is sent when it goes: the
// socket is simply closed after it.
class TlsSession {
public:
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Makes the handshake on `fd` with the settings of `context`, verifying that the server's
    // certificate is valid for `name` (a host name, or an IP address, which must then stand in
    // the certificate as an IP address). A failure names its reason: "certificate verify failed:
    // " and OpenSSL's verification text ("certificate has expired", "hostname mismatch", ...),
    // or what went wrong otherwise. A server that does not answer within `timeout`, or within
    // the bound that the socket's reads and writes already have when that is shorter, fails it
    // too ("no answer within N ms"): one that speaks no TLS may wait for more forever. Only the
    // certificate's subject alternative names count, never its subject's common name.
    [[nodiscard]] static Result<std::unique_ptr<TlsSession>> Connect(
        ssl_ctx_st* context, int fd, const std::string& name, std::chrono::milliseconds timeout);

    // As Socket's: every byte is written; `sent` counts the bytes of the records that went out
    // whole, also on failure (a record cut short is of no use to the server).
    [[nodiscard]] Status Write(std::string_view bytes, std::size_t& sent);
    // What has arrived, decrypted, at least one byte; the end of the stream is the error "EOF".
    [[nodiscard]] Result<std::size_t> Read(std::span<char> into);
    // False when data that nobody asked for is waiting, or the server ended the session or the
    // stream; never waits. Records without data (tickets after the handshake) are taken in
    // passing.
    bool IsQuiet() const;

private:
    explicit TlsSession(int fd) { transport_.fd = fd; }
    [[nodiscard]] Status handshake(std::chrono::milliseconds timeout);
    // The error of a failed read or write (or, with an empty `operation`, of the handshake) for
    // which OpenSSL gave `error`.
    Error failure(std::string_view operation, int error) const;
    // The reason of an alert that the server sent before the stream broke; empty without one.
    std::string pendingAlert() const;
    // SSL_peek of one byte that takes in what the socket holds without waiting for more:
    // SSL_ERROR_NONE when data is there, SSL_get_error's code otherwise.
    int peekWithoutWaiting() const;

    ssl_st* ssl_ = nullptr;
    // The BIO's view of the socket; IsQuiet switches it to looking without waiting.
    mutable SocketBioState transport_;
};

}  // namespace skerro::storage
