#include "telemetry/listen_address.h"

#include <algorithm>
#include <charconv>

namespace skerro::telemetry {
namespace {

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

}  // namespace

Result<std::string> ListeningPort(std::string_view listen) {
    const std::string quoted = "\"" + std::string(listen) + "\"";
    if (listen.starts_with('[')) {
        return Fail(quoted + ": IPv6 addresses cannot be served; give an IPv4 address or a name");
    }
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return Fail(quoted + ": expected host:port");
    const std::string_view host = listen.substr(0, colon);
    const std::string_view port = listen.substr(colon + 1);
    if (host.empty()) {
        return Fail(quoted + ": the host is missing; 127.0.0.1:PORT serves this host only, " +
                    "0.0.0.0:PORT every IPv4 address");
    }
    if (!std::all_of(host.begin(), host.end(), isHostCharacter)) {
        return Fail(quoted + ": the host must be an IPv4 address or a host name");
    }
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
        return Fail(quoted + ": the port must be a number from 1 to 65535");
    }
    return std::string(host) + ":" + std::to_string(number);
}

}  // namespace skerro::telemetry
