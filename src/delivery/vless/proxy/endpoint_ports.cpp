#include "delivery/vless/proxy/endpoint_ports.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/host_port.h"

namespace skerro::delivery::vless {
namespace {

// The addresses of a target, with its scheme (and the dns: scheme's authority) taken off.
std::vector<std::string_view> addressesOf(std::string_view endpoint) {
    if (endpoint.starts_with("dns:")) {
        std::string_view rest = endpoint.substr(4);
        if (rest.starts_with("//")) {
            const std::size_t slash = rest.find('/', 2);
            if (slash == std::string_view::npos) return {};
            rest.remove_prefix(slash + 1);
        }
        return {rest};
    }
    if (endpoint.starts_with("ipv4:") || endpoint.starts_with("ipv6:")) {
        std::vector<std::string_view> addresses;
        std::string_view rest = endpoint.substr(5);
        for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
            addresses.push_back(rest.substr(0, comma));
            rest.remove_prefix(comma + 1);
        }
        addresses.push_back(rest);
        return addresses;
    }
    return {endpoint};
}

// True where the address ends in ":digits" that stand for a port: after a bracketed IPv6
// address, or after a host without colons of its own (a bare IPv6 address ends in digits too).
bool namesAPort(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view port = address.substr(colon + 1);
    const bool digits = !port.empty() && std::ranges::all_of(port, [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    return digits && (address.starts_with('[') || address.find(':') == colon);
}

// True where the address is a host alone: a name or IPv4 address without a colon, or a bracketed
// IPv6 address with nothing after it. The library would dial its default port, 443, where no
// proxy API listens.
bool lacksAPort(std::string_view address) {
    if (address.empty()) return false;
    return address.starts_with('[') ? address.ends_with(']')
                                    : address.find(':') == std::string_view::npos;
}

}  // namespace

Status CheckEndpointPorts(std::string_view endpoint) {
    for (std::string_view address : addressesOf(endpoint)) {
        if (lacksAPort(address)) return Fail("address " + std::string(address) + ": missing port");
        if (namesAPort(address)) SKERRO_TRY(SplitHostPort(address));
    }
    return {};
}

}  // namespace skerro::delivery::vless
