/*
 * Turns a HOST:PORT setting into an IPv4 socket address in two steps. ParseListenAddress looks at
 * the text alone, and its failures quote the setting. ResolveListenAddress takes the checked
 * result and asks the system resolver only for a name, which can block. It narrows the port to 16
 * bits without a check of its own, so the range has to be kept by the first step.
 */
#include "telemetry/listen_address.h"
#include "common/system_error.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

namespace skerro::telemetry {
namespace {

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

bool isAddressCharacter(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Four decimal numbers from 0 to 255 without leading zeros, joined by dots, exactly.
bool isDottedQuad(std::string_view host) {
    // Only the verdict of inet_pton counts, the parsed address is dropped. The copy gives it the
    // terminating zero that a string_view need not have.
    in_addr ignored{};
    return ::inet_pton(AF_INET, std::string(host).c_str(), &ignored) == 1;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view listen) {
    const std::string shown = quoted(listen);
    if (listen.starts_with('[')) {
        return Fail(shown + ": IPv6 addresses cannot be served; give an IPv4 address or a name");
    }
    // The last colon splits, so "a:b:80" gives the host "a:b", which the character check below
    // then refuses.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return Fail(shown + ": expected host:port");
    const std::string_view host = listen.substr(0, colon);
    const std::string_view port = listen.substr(colon + 1);
    if (host.empty()) {
        return Fail(shown + ": the host is missing; 127.0.0.1:PORT serves this host only, " +
                    "0.0.0.0:PORT every IPv4 address");
    }
    if (!std::all_of(host.begin(), host.end(), isHostCharacter)) {
        return Fail(shown + ": the host must be an IPv4 address or a host name");
    }
    // Digits and dots alone are meant as an address, never as a name (no top-level domain is
    // all digits): refused unless they are one, rather than read modulo 256.
    if (std::all_of(host.begin(), host.end(), isAddressCharacter) && !isDottedQuad(host)) {
        return Fail(shown + ": the host is no IPv4 address: four numbers from 0 to 255 joined " +
                    "by dots, without leading zeros");
    }
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first character that is no digit: "80x" yields 80 with `end` before
    // the "x", hence the comparison with the end. An empty port or an overflowing number sets
    // `error`.
    if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
        return Fail(shown + ": the port must be a number from 1 to 65535");
    }
    return ListenAddress{std::string(host), number};
}

Result<sockaddr_in> ResolveListenAddress(const ListenAddress& address) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(static_cast<std::uint16_t>(address.port));
    if (::inet_pton(AF_INET, address.host.c_str(), &socketAddress.sin_addr) == 1) {
        return socketAddress;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int failed = ::getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
    if (failed != 0 || found == nullptr) {
        // EAI_SYSTEM means that the reason is in errno; other codes have their own texts.
        const std::string reason =
            failed == EAI_SYSTEM ? SystemErrorText(errno) : gai_strerror(failed);
        return Fail(quoted(address.host + ":" + std::to_string(address.port)) +
                    ": the host name does not resolve to an IPv4 address (" + reason + ")");
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    // Only the address is taken: no service was asked for, so the port stays the one set above.
    socketAddress.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    return socketAddress;
}

}  // namespace skerro::telemetry
