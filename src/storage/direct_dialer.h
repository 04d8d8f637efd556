#pragma once

#include <chrono>
#include <string_view>

#include "storage/dialer.h"

namespace skerro::storage {

// A TCP connection to "host:port" (every address the host resolves to is tried in turn; an
// empty host is the local host), with TCP_NODELAY and keep-alive probes every 15 seconds. A
// `wait` above zero bounds the connect, and every later read and write on the socket, each to
// that long; zero leaves them to the operating system.
[[nodiscard]] Result<Socket> DialTcp(std::string_view address,
                                     std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// A connection to the Unix stream socket at `path`.
[[nodiscard]] Result<Socket> DialUnix(std::string_view path);

// Dials directly: "tcp" with DialTcp (bounded by `wait` when above zero), "unix" with DialUnix.
class DirectDialer final : public Dialer {
public:
    explicit DirectDialer(std::chrono::milliseconds wait = std::chrono::milliseconds(0))
        : wait_(wait) {}
    Result<Socket> Dial(std::string_view network, std::string_view address) const override;

private:
    std::chrono::milliseconds wait_;
};

}  // namespace skerro::storage
