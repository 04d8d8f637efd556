#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "storage/dialer.h"
#include "storage/tls_context.h"

namespace skerro::storage {

// Dials through another dialer (directly, or through the SOCKS5 proxy) and makes a TLS session
// over what it opens, verifying the server as `name`, or as the dialled host when `name` is
// empty (the local host for an address without one). Only TCP is carried.
class TlsDialer final : public Dialer {
public:
    TlsDialer(std::shared_ptr<const Dialer> inner, std::shared_ptr<const TlsContext> context,
              std::string name)
        : inner_(std::move(inner)), context_(std::move(context)), name_(std::move(name)) {}

    // A handshake that fails gives "tls handshake with ADDRESS as NAME: " and the reason.
    Result<Socket> Dial(std::string_view network, std::string_view address) const override;

private:
    std::shared_ptr<const Dialer> inner_;
    std::shared_ptr<const TlsContext> context_;
    std::string name_;
};

}  // namespace skerro::storage
