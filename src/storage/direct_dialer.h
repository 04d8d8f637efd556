#pragma once

#include <string_view>

#include "storage/dialer.h"

namespace skerro::storage {

// A TCP connection to "host:port" (every address the host resolves to is tried in turn; an
// empty host is the local host), with TCP_NODELAY and keep-alive probes every 15 seconds.
[[nodiscard]] Result<Socket> DialTcp(std::string_view address);

// A connection to the Unix stream socket at `path`.
[[nodiscard]] Result<Socket> DialUnix(std::string_view path);

// Dials directly: "tcp" with DialTcp, "unix" with DialUnix.
class DirectDialer final : public Dialer {
public:
    Result<Socket> Dial(std::string_view network, std::string_view address) const override;
};

}  // namespace skerro::storage
