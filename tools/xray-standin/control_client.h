#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tools/xray-standin/state.h"

namespace skerro::standin {

// A client of the stand-in's control service. Errors carry "CODE: text" of the status answered,
// with ErrorCode kNotFound for NOT_FOUND and kUnavailable when the stand-in cannot be reached.
class ControlClient {
public:
    // Connects to `address` (HOST:PORT) on first use; each call fails after `timeout`.
    explicit ControlClient(const std::string& address,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Adds bytes to a user's traffic counters, creating them; an absent amount leaves that
    // counter alone.
    [[nodiscard]] Status AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                                    std::optional<std::int64_t> downlink);
    // The users of an inbound, ordered by e-mail.
    [[nodiscard]] Result<std::vector<InboundUser>> Users(const std::string& inbound);
    // The recorded calls of the proxy API, in the order received.
    [[nodiscard]] Result<std::vector<RecordedCall>> Calls();
    [[nodiscard]] Status ClearCalls();
    // Takes a user out of an inbound as if the proxy had lost it.
    [[nodiscard]] Status Forget(const std::string& inbound, const std::string& email);
    // A counter's value, without resetting it.
    [[nodiscard]] Result<std::int64_t> Counter(const std::string& name);
    // Starts the state again as a restarted proxy, the server and its connections staying up.
    [[nodiscard]] Status Restart();
    // The same restart, right after the next GetSysStats is answered.
    [[nodiscard]] Status RestartAfterNextSysStats();
    // Every counter whose name contains `pattern`, ordered by name, each set to zero as read.
    [[nodiscard]] Result<std::vector<NamedCounter>> ReadWithReset(const std::string& pattern);
    // The next `count` adds fail with `code` (not kOk) and `message`; 0 ends an earlier fault.
    [[nodiscard]] Status FailAdds(int count, Code code, const std::string& message);
    // Every stats call from now on waits `each` (without it: until released) before it is
    // carried out.
    [[nodiscard]] Status HoldStats(std::optional<std::chrono::milliseconds> each);
    // Ends the hold; the calls waiting are carried out at once.
    [[nodiscard]] Status ReleaseStats();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace skerro::standin
