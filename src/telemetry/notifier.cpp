#include "telemetry/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace skerro::telemetry {

std::unique_ptr<Notifier> Notifier::FromEnvironment() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return nullptr;
    std::uint64_t watchdog = 0;
    if (sd_watchdog_enabled(0, &watchdog) <= 0) watchdog = 0;
    return std::unique_ptr<Notifier>(new Notifier(std::chrono::microseconds(watchdog)));
}

void Notifier::Send(const std::string& message) const { (void)sd_notify(0, message.c_str()); }

}  // namespace skerro::telemetry
