#include "storage/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>

#include "storage/tls_error.h"

namespace skerro::storage {
namespace {

Error loadError(std::string_view setting, const std::string& file, std::string reason) {
    return Error("tls: cannot load " + std::string(setting) + " \"" + file + "\": " + reason);
}

Error loadError(std::string_view setting, const std::string& file) {
    return loadError(setting, file, TakeOpenSslReason());
}

// OpenSSL's pass phrase callback: it refuses, where OpenSSL's own would prompt on the terminal
// (a start that hangs) or fail with a reason that names no pass phrase. `asked`, when set, learns
// that a file wanted one.
int refusePassPhrase(char*, int, int, void* asked) {
    if (asked != nullptr) *static_cast<bool*>(asked) = true;
    return -1;
}

// Loads the private key `file`; a key under a pass phrase is refused with that reason.
Status usePrivateKey(SSL_CTX* context, const std::string& file) {
    bool asked = false;
    SSL_CTX_set_default_passwd_cb_userdata(context, &asked);
    const bool loaded = SSL_CTX_use_PrivateKey_file(context, file.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    if (loaded) return {};
    if (asked) {
        ERR_clear_error();
        return std::unexpected(loadError("storage.tls.key", file,
                                         "the key is encrypted: give it without a pass phrase"));
    }
    return std::unexpected(loadError("storage.tls.key", file));
}

}  // namespace

Result<std::shared_ptr<const TlsContext>> TlsContext::New(
    const TlsConfig& config, std::chrono::milliseconds handshakeTimeout) {
    if (config.Cert.empty() != config.Key.empty()) {
        return Fail("tls: storage.tls.cert and storage.tls.key are given together or not at all");
    }
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return Fail("tls: " + TakeOpenSslReason());
    std::shared_ptr<const TlsContext> made(new TlsContext(context, handshakeTimeout));

    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A server that closes the stream without a close_notify ends it as one that sent it:
    // replies are framed, so nothing can be cut short unnoticed, and a broken connection reads
    // as "EOF" as it does without TLS.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_default_passwd_cb(context, refusePassPhrase);

    if (config.CA.empty()) {
        if (SSL_CTX_set_default_verify_paths(context) != 1)
            return Fail("tls: cannot load the system's trust store: " + TakeOpenSslReason());
    } else if (std::error_code ignored; std::filesystem::is_directory(config.CA, ignored)) {
        return std::unexpected(
            loadError("storage.tls.ca", config.CA,
                      "a directory, where one file of PEM certificates is taken"));
    } else if (SSL_CTX_load_verify_file(context, config.CA.c_str()) != 1) {
        return std::unexpected(loadError("storage.tls.ca", config.CA));
    }
    if (!config.Cert.empty()) {
        if (SSL_CTX_use_certificate_chain_file(context, config.Cert.c_str()) != 1)
            return std::unexpected(loadError("storage.tls.cert", config.Cert));
        SKERRO_TRY(usePrivateKey(context, config.Key));
        if (SSL_CTX_check_private_key(context) != 1)
            return std::unexpected(loadError("storage.tls.key", config.Key));
    }
    return made;
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

}  // namespace skerro::storage
