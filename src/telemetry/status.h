#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace skerro::telemetry {

// What the operator's line in `systemctl status` is made of.
struct StatusFacts {
    enum class Phase { kRegistering, kServing, kStopping };
    struct Cycle {
        std::chrono::nanoseconds duration{};
        double chargedMebibytes = 0;
    };

    Phase phase = Phase::kRegistering;
    std::size_t users = 0;           // being registered, or active
    std::optional<Cycle> lastCycle;  // none before the first cycle has ended
    std::string failure;             // the last failure since the cycle before, with its time
    std::string stuck;               // why a loop counts as stuck (see Health)
};

// The status line:
//   registering 100000 users
//   serving 1234 users; last cycle 0.84 s, 1523.5 MiB charged; last failure 10:42:17: ...
//   serving 1234 users; STUCK: the accounting cycle has run for 12 s, past its limit of 10 s
//   stopping
std::string StatusLine(const StatusFacts& facts);

// A failure for the status line: its local time of day, then `what`, with control characters
// (which would end the line and start another assignment to the service manager) made spaces,
// and cut to a length that systemctl shows whole.
std::string FailureNote(std::chrono::system_clock::time_point at, std::string_view what);

}  // namespace skerro::telemetry
