/*
 * Builds the client's side of a SOCKS5 CONNECT exchange and checks the proxy's side, working on
 * byte strings alone. The caller sends the greeting, passes the two-byte choice to
 * CheckMethodChoice, sends the request, and then passes the first bytes of the reply to
 * ConnectReplyLength to learn how much is left to read. Every failure is reported as unavailable
 * with a "socks5: " prefix.
 */
#include "storage/socks5_codec.h"

#include <arpa/inet.h>

#include <array>

namespace skerro::storage::socks5 {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kUserPassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIPv4 = 1;
constexpr std::uint8_t kName = 3;
constexpr std::uint8_t kIPv6 = 4;
constexpr std::size_t kMaxNameLength = 255;

// Goes through an unsigned type, since char may be signed and 0xff would then compare as -1. The
// caller checks that `index` is in range.
std::uint8_t byteAt(std::string_view bytes, std::size_t index) {
    return static_cast<std::uint8_t>(bytes[index]);
}

std::unexpected<Error> failure(std::string reason) {
    return Fail("socks5: " + reason, ErrorCode::kUnavailable);
}

// Two digits, high half first: 91 becomes "0x5b".
std::string hexByte(std::uint8_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    return {'0', 'x', kHex[value >> 4], kHex[value & 0xf]};
}

std::string_view replyCodeText(std::uint8_t code) {
    static constexpr std::array<std::string_view, 9> kTexts = {
        "succeeded",
        "general SOCKS server failure",
        "connection not allowed by ruleset",
        "network unreachable",
        "host unreachable",
        "connection refused",
        "TTL expired",
        "command not supported",
        "address type not supported",
    };
    // The reply code is the index into the table, so 5 gives "connection refused" and anything
    // from 9 up is unknown.
    return code < kTexts.size() ? kTexts[code] : "unknown code";
}

}  // namespace

Status CheckMethodChoice(std::string_view choice) {
    if (choice.size() != kChoiceLength) return failure("short method choice");
    if (byteAt(choice, 0) != kVersion) {
        return failure("proxy answered with version " + std::to_string(byteAt(choice, 0)));
    }
    switch (byteAt(choice, 1)) {
        case kNoAuthentication:
            return {};
        // The greeting offers this method, so the proxy may choose it; the exchange still ends
        // here, because no credentials are sent.
        case kUserPassword:
            return failure("proxy requires user name and password authentication, none is set");
        case kNoAcceptableMethod:
            return failure("proxy accepts none of the offered authentication methods");
        default:
            return failure("proxy chose unknown authentication method " +
                           hexByte(byteAt(choice, 1)));
    }
}

Result<std::string> BuildConnectRequest(std::string_view host, std::uint16_t port) {
    if (port == 0) return failure("invalid port 0");
    // The third byte is the reserved one, which has to be zero.
    std::string request{static_cast<char>(kVersion), static_cast<char>(kConnect), '\0'};
    const std::string hostText(host);
    std::array<unsigned char, 16> address{};
    // inet_pton stops at a NUL byte: a host holding one is never taken for a literal.
    const bool literal = hostText.find('\0') == std::string::npos;
    // inet_pton writes the address in network byte order, so its bytes go into the request as they
    // are. IPv4 fills the first 4 of the 16.
    if (literal && ::inet_pton(AF_INET, hostText.c_str(), address.data()) == 1) {
        request += static_cast<char>(kIPv4);
        request.append(reinterpret_cast<const char*>(address.data()), 4);
    } else if (literal && ::inet_pton(AF_INET6, hostText.c_str(), address.data()) == 1) {
        request += static_cast<char>(kIPv6);
        request.append(reinterpret_cast<const char*>(address.data()), 16);
    } else {
        // The length travels in a single byte, so a longer name would be cut to a wrong length and
        // garble the request.
        if (host.size() > kMaxNameLength) {
            return failure("host name of " + std::to_string(host.size()) +
                           " bytes is longer than 255");
        }
        request += static_cast<char>(kName);
        request += static_cast<char>(host.size());
        request += host;
    }
    // High byte first: port 6379 is sent as 24 and 235.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    return request;
}

// Each check is guarded by the size, so a partial reply can be passed, and a refusal is reported
// from its first two bytes before the address type is looked at.
Result<std::size_t> ConnectReplyLength(std::string_view reply) {
    if (!reply.empty() && byteAt(reply, 0) != kVersion) {
        return failure("proxy answered with version " + std::to_string(byteAt(reply, 0)));
    }
    if (reply.size() > 1 && byteAt(reply, 1) != 0) {
        return failure("connect failed: " + std::string(replyCodeText(byteAt(reply, 1))));
    }
    if (reply.size() > 2 && byteAt(reply, 2) != 0) return failure("nonzero reserved byte in reply");
    if (reply.size() < kReplyPrefixLength) return kReplyPrefixLength;
    constexpr std::size_t kHeader = 4;
    constexpr std::size_t kPort = 2;
    // The whole length is 10 for IPv4 and 22 for IPv6. A name carries its own length in the fifth
    // byte: one of 11 bytes gives 4 + 1 + 11 + 2 = 18.
    switch (byteAt(reply, 3)) {
        case kIPv4:
            return kHeader + 4 + kPort;
        case kIPv6:
            return kHeader + 16 + kPort;
        case kName:
            return kHeader + 1 + byteAt(reply, 4) + kPort;
        default:
            return failure("unknown address type " + hexByte(byteAt(reply, 3)) + " in reply");
    }
}

}  // namespace skerro::storage::socks5
