#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "storage/config.h"
#include "storage/tls_session.h"

struct ssl_ctx_st;

namespace skerro::storage {

// The TLS settings of every store connection, loaded once: TLS 1.2 or later, the server's
// certificate always verified against the trusted certificates, and the client's certificate
// for servers that ask for one. Safe for concurrent use.
class TlsContext {
public:
    // Loads the files of `config`: the trusted certificates from `CA` (a file; the system's trust
    // store when empty), and the client's certificate chain and key from `Cert` and `Key`, which
    // go together. A file that cannot be loaded fails with its name and the reason; a key under a
    // pass phrase is refused, never asked for. A handshake fails when the server leaves a wait of
    // it unanswered for `handshakeTimeout`, or for the connection's own bound when that is
    // shorter (see TlsSession::Connect).
    [[nodiscard]] static Result<std::shared_ptr<const TlsContext>> New(
        const TlsConfig& config,
        std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10));

    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A session over the connected socket `fd`, after a handshake in which the server proved
    // to be `name` (see TlsSession::Connect).
    [[nodiscard]] Result<std::unique_ptr<TlsSession>> Connect(int fd,
                                                              const std::string& name) const {
        return TlsSession::Connect(context_, fd, name, handshakeTimeout_);
    }

private:
    TlsContext(ssl_ctx_st* context, std::chrono::milliseconds handshakeTimeout)
        : context_(context), handshakeTimeout_(handshakeTimeout) {}

    ssl_ctx_st* context_;
    std::chrono::milliseconds handshakeTimeout_;
};

}  // namespace skerro::storage
