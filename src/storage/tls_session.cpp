#include "storage/tls_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "storage/tls_error.h"
#include "common/system_error.h"

namespace skerro::storage {
namespace {

// The most that one record carries: a write of at most this much is one record.
constexpr std::size_t kRecordSize = SSL3_RT_MAX_PLAIN_LENGTH;

bool isIpAddress(const std::string& name) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// The waits a socket's reads and writes are bounded by (zero: none).
struct Timeouts {
    timeval read{};
    timeval write{};
};

Timeouts timeoutsOf(int fd) {
    Timeouts timeouts;
    socklen_t size = sizeof(timeval);
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeouts.read, &size);
    size = sizeof(timeval);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeouts.write, &size);
    return timeouts;
}

void setTimeouts(int fd, const Timeouts& timeouts) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeouts.read, sizeof(timeval));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeouts.write, sizeof(timeval));
}

std::chrono::milliseconds millisecondsOf(const timeval& wait) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec));
}

Timeouts bothOf(std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timeval limit{.tv_sec = seconds.count(),
                        .tv_usec = std::chrono::microseconds(timeout - seconds).count()};
    return {limit, limit};
}

// The wait of a handshake: `timeout`, or the socket's own bound where that is shorter. A dialer
// that bounds its connections (as the Sentinels' does) bounds their handshakes alike.
std::chrono::milliseconds handshakeWait(const Timeouts& socket, std::chrono::milliseconds timeout) {
    for (const timeval& bound : {socket.read, socket.write}) {
        const std::chrono::milliseconds wait = millisecondsOf(bound);
        if (wait.count() > 0) timeout = std::min(timeout, wait);
    }
    return timeout;
}

}  // namespace

TlsSession::~TlsSession() { SSL_free(ssl_); }

Result<std::unique_ptr<TlsSession>> TlsSession::Connect(ssl_ctx_st* context, int fd,
                                                        const std::string& name,
                                                        std::chrono::milliseconds timeout) {
    ERR_clear_error();
    std::unique_ptr<TlsSession> session(new TlsSession(fd));
    session->ssl_ = SSL_new(context);
    if (session->ssl_ == nullptr) return Fail(TakeOpenSslReason(), ErrorCode::kUnavailable);
    SSL* ssl = session->ssl_;
    BIO* bio = NewSocketBio(&session->transport_);
    if (bio == nullptr) return Fail(TakeOpenSslReason(), ErrorCode::kUnavailable);
    SSL_set_bio(ssl, bio, bio);

    // An address is matched against the certificate's IP addresses, a name against its DNS
    // names, and only a name is sent as the server name indication. The subject's common name
    // never stands in for a missing DNS name (RFC 6125).
    SSL_set_hostflags(ssl,
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    bool named;
    if (isIpAddress(name)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
        named = SSL_set1_host(ssl, name.c_str()) == 1 &&
                SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    }
    if (!named) return Fail("invalid name to verify \"" + name + "\"", ErrorCode::kUnavailable);

    SKERRO_TRY(session->handshake(timeout));
    return session;
}

Status TlsSession::handshake(std::chrono::milliseconds timeout) {
    // The socket's own bounds, a dialer's, hold again after the handshake.
    const Timeouts before = timeoutsOf(transport_.fd);
    timeout = handshakeWait(before, timeout);
    setTimeouts(transport_.fd, bothOf(timeout));
    const int result = SSL_connect(ssl_);
    const int error = SSL_get_error(ssl_, result);
    setTimeouts(transport_.fd, before);
    if (result == 1) return {};
    const long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        return Fail(
            std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified),
            ErrorCode::kUnavailable);
    }
    if (error == SSL_ERROR_SYSCALL &&
        (transport_.lastError == EAGAIN || transport_.lastError == EWOULDBLOCK)) {
        ERR_clear_error();
        return Fail("no answer within " + std::to_string(timeout.count()) + " ms",
                    ErrorCode::kUnavailable);
    }
    return std::unexpected(failure("", error));
}

Error TlsSession::failure(std::string_view operation, int error) const {
    // "tls read: reason" for a read or write; the reason alone for the handshake, which the
    // dialer names.
    auto named = [&](std::string_view prefix, std::string reason) {
        if (operation.empty()) return Error(std::move(reason), ErrorCode::kUnavailable);
        return Error(std::string(prefix) + std::string(operation) + ": " + reason,
                     ErrorCode::kUnavailable);
    };
    // The server's close_notify, and (as OpenSSL is told to take it) a stream that simply ended.
    if (error == SSL_ERROR_ZERO_RETURN) return Error("EOF", ErrorCode::kUnavailable);
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (transport_.lastError == 0) return Error("EOF", ErrorCode::kUnavailable);
        // A server that refuses the session once the handshake is done on this side (a client
        // certificate missing) says why in an alert before it closes: that is the reason.
        if (std::string alert = pendingAlert(); !alert.empty()) return named("tls ", alert);
        return named("", SystemErrorText(transport_.lastError));
    }
    return named("tls ", TakeOpenSslReason());
}

Status TlsSession::Write(std::string_view bytes, std::size_t& sent) {
    sent = 0;
    ERR_clear_error();
    transport_.lastError = 0;
    while (!bytes.empty()) {
        const int piece = static_cast<int>(std::min(bytes.size(), kRecordSize));
        const int n = SSL_write(ssl_, bytes.data(), piece);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        return std::unexpected(failure("write", SSL_get_error(ssl_, n)));
    }
    return {};
}

Result<std::size_t> TlsSession::Read(std::span<char> into) {
    ERR_clear_error();
    transport_.lastError = 0;
    const int size = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
    const int n = SSL_read(ssl_, into.data(), size);
    if (n > 0) return static_cast<std::size_t>(n);
    return std::unexpected(failure("read", SSL_get_error(ssl_, n)));
}

int TlsSession::peekWithoutWaiting() const {
    ERR_clear_error();
    transport_.dontWait = true;
    char byte;
    const int n = SSL_peek(ssl_, &byte, 1);
    const int error = SSL_get_error(ssl_, n);
    transport_.dontWait = false;
    return n > 0 ? SSL_ERROR_NONE : error;
}

std::string TlsSession::pendingAlert() const {
    const int lastError = transport_.lastError;
    const int error = peekWithoutWaiting();
    transport_.lastError = lastError;
    if (error == SSL_ERROR_SSL) return TakeOpenSslReason();
    ERR_clear_error();
    return "";
}

bool TlsSession::IsQuiet() const {
    // Data already decrypted and not yet read.
    if (SSL_pending(ssl_) > 0) return false;
    // What the socket holds is taken in without waiting: nothing, or only records without data,
    // leaves OpenSSL wanting to read more.
    const int error = peekWithoutWaiting();
    ERR_clear_error();
    return error == SSL_ERROR_WANT_READ;
}

}  // namespace skerro::storage
