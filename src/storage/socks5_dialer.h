#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "storage/dialer.h"

namespace skerro::storage {

// Dials TCP addresses through a SOCKS5 proxy with the CONNECT command, offering no
// authentication and user name/password with empty credentials. The target name goes to the
// proxy unresolved. The "unix" network is refused without contacting the proxy.
class Socks5Dialer final : public Dialer {
public:
    // A dialer for the proxy at "host:port"; fails when `proxy` is not such an address. Contacts
    // nobody. A `wait` above zero bounds the connect to the proxy and every later read and write
    // (the proxy's answers included) as DialTcp does.
    [[nodiscard]] static Result<std::unique_ptr<Socks5Dialer>> New(
        std::string proxy, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    Result<Socket> Dial(std::string_view network, std::string_view address) const override;

private:
    Socks5Dialer(std::string proxy, std::chrono::milliseconds wait)
        : proxy_(std::move(proxy)), wait_(wait) {}
    Result<Socket> connect(std::string_view request) const;

    std::string proxy_;
    std::chrono::milliseconds wait_;
};

// A dialer whose every dial fails at once with the same error.
class FailingDialer final : public Dialer {
public:
    explicit FailingDialer(Error error) : error_(std::move(error)) {}
    Result<Socket> Dial(std::string_view, std::string_view) const override {
        return std::unexpected(error_);
    }

private:
    Error error_;
};

}  // namespace skerro::storage
