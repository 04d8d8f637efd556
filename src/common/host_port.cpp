#include "common/host_port.h"

#include <charconv>

namespace skerro {
namespace {

std::unexpected<Error> invalidAddress(std::string_view address, std::string_view reason) {
    return Fail("address " + std::string(address) + ": " + std::string(reason));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
    std::string_view host;
    std::string_view port;
    if (address.starts_with('[')) {
        std::size_t close = address.find(']');
        if (close == std::string_view::npos) return invalidAddress(address, "missing ']'");
        if (close + 1 >= address.size() || address[close + 1] != ':') {
            return invalidAddress(address, "missing port");
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) return invalidAddress(address, "missing port");
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) {
            return invalidAddress(address, "too many colons");
        }
        port = address.substr(colon + 1);
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
        return invalidAddress(address, "unexpected bracket");
    }
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    const bool digitsOnly =
        !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digitsOnly || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
        number > 65535) {
        return invalidAddress(address, "invalid port");
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(number)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string address = v6 ? "[" + std::string(host) + "]" : std::string(host);
    address += ':';
    address += port;
    return address;
}

std::string WithoutCredentials(std::string_view address) {
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return std::string(address);
    const std::size_t scheme = address.substr(0, at).find("://");
    const std::size_t kept = scheme == std::string_view::npos ? 0 : scheme + 3;
    return std::string(address.substr(0, kept)) + "(hidden)" + std::string(address.substr(at));
}

}  // namespace skerro
