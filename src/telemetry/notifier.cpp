#include "telemetry/notifier.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace skerro::telemetry {

std::unique_ptr<Notifier> Notifier::FromEnvironment() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) return nullptr;
    const std::string_view path = name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path or an abstract name, as the service manager gives them; nothing else is spoken to.
    if ((!path.starts_with('/') && !path.starts_with('@')) || path.size() < 2 ||
        path.size() > sizeof(address.sun_path)) {
        return nullptr;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path.starts_with('@')) address.sun_path[0] = '\0';
    // A path fills sun_path with its terminating NUL when it fits; an abstract name is its bytes.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                               (path.starts_with('/') ? 1 : 0));

    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) return nullptr;
    std::uint64_t watchdog = 0;
    if (sd_watchdog_enabled(0, &watchdog) <= 0) watchdog = 0;
    return std::unique_ptr<Notifier>(new Notifier(socket, address,
                                                  std::min<socklen_t>(length, sizeof(address)),
                                                  std::chrono::microseconds(watchdog)));
}

Notifier::Notifier(int socket, sockaddr_un address, socklen_t addressLength,
                   std::chrono::microseconds watchdogTimeout)
    : socket_(socket),
      address_(address),
      addressLength_(addressLength),
      watchdogTimeout_(watchdogTimeout) {}

Notifier::~Notifier() { ::close(socket_); }

void Notifier::Send(const std::string& message) const {
    // The socket is non-blocking too, so that no platform's default can make the send wait.
    (void)::sendto(socket_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address_), addressLength_);
}

}  // namespace skerro::telemetry
