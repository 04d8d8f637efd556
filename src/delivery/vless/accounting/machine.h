#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace skerro::delivery::vless {

// The machine's boot id (/proc/sys/kernel/random/boot_id): new at every boot, so that times on
// the boot clock are told apart across boots. Empty when it cannot be read.
std::string BootId();

// The boot clock (CLOCK_BOOTTIME): time since the machine booted, suspensions included, which no
// time sync steps.
std::chrono::milliseconds BootClock();

// This process as another daemon may find it holding a node: the machine (host name, boot, PID
// namespace) and the process (PID, its start in clock ticks since the boot, a random run id).
struct Instance {
    std::string host;
    std::string boot;
    std::string pidNamespace;
    long pid = 0;
    unsigned long long started = 0;
    std::string run;

    // "host=H pid=P started=S boot=B pidns=N run=R", as the store keeps it and the log names it.
    std::string Text() const;
    // The instance a Text names; none for any other text.
    static std::optional<Instance> Parse(std::string_view text);
    // Whether `other` ran on this machine, in this PID namespace, and has ended: no process of
    // its PID runs, or one that started at another time.
    bool EndedHere(const Instance& other) const;
};

// This process, with a new run id.
Instance ThisInstance();

}  // namespace skerro::delivery::vless
