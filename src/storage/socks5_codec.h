#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

// The bytes of a SOCKS5 CONNECT exchange (RFC 1928), built and checked without any I/O.
namespace skerro::storage::socks5 {

// Version 5 offering two methods: no authentication, then user name and password.
inline constexpr std::string_view kGreeting{"\x05\x02\x00\x02", 4};
inline constexpr std::size_t kChoiceLength = 2;
// The reply's version, code, reserved byte, address type and the first address byte: enough to
// know the reply's whole length.
inline constexpr std::size_t kReplyPrefixLength = 5;

// Accepts the proxy's two-byte answer to the greeting when it chose no authentication.
[[nodiscard]] Status CheckMethodChoice(std::string_view choice);

// The CONNECT request for `host` and `port`: an IPv4 literal as address type 1, an IPv6 literal
// as type 4, anything else (also the empty host) as a name of type 3 that the proxy resolves.
// Fails for a name longer than 255 bytes or port 0.
[[nodiscard]] Result<std::string> BuildConnectRequest(std::string_view host, std::uint16_t port);

// Checks the reply to CONNECT as far as `reply` holds it and gives the reply's whole length:
// kReplyPrefixLength while fewer bytes are known. The bound address is not interpreted.
[[nodiscard]] Result<std::size_t> ConnectReplyLength(std::string_view reply);

}  // namespace skerro::storage::socks5
