#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/xray-standin/state.h"

namespace skerro::standin {
// Readable values in test failures.
void PrintTo(const InboundUser& user, std::ostream* out);
void PrintTo(const RecordedCall& call, std::ostream* out);
}  // namespace skerro::standin

namespace skerro::testing {

using standin::DownlinkCounter;
using standin::InboundUser;
using standin::RecordedCall;
using standin::UplinkCounter;

// The proxy-API stand-in as a test drives it, whether it runs as a child process (XrayStandin)
// or inside the test process (InProcessXrayStandin): a test or fixture that takes a
// ProxyStandin& works with either. Every method throws std::runtime_error when the stand-in
// refuses or cannot be reached. An empty `inbound` names the first inbound it was made with.
class ProxyStandin {
public:
    virtual ~ProxyStandin() = default;
    ProxyStandin(const ProxyStandin&) = delete;
    ProxyStandin& operator=(const ProxyStandin&) = delete;

    virtual int Port() const = 0;
    virtual std::string Address() const = 0;  // "127.0.0.1:PORT"

    // Adds bytes to a user's traffic counters, creating them; nullopt leaves that counter alone.
    virtual void AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                            std::optional<std::int64_t> downlink) = 0;
    // The users of an inbound, ordered by e-mail.
    std::vector<InboundUser> Users(const std::string& inbound = "") const;
    // The e-mails of the first inbound's users, ordered.
    std::vector<std::string> Emails() const;
    // The calls of the proxy API received, in order, with their raw request bytes.
    virtual std::vector<RecordedCall> Calls() const = 0;
    virtual void ClearCalls() = 0;
    // Takes a user out of an inbound, as if the proxy had lost it; no call is recorded.
    void Forget(const std::string& email, const std::string& inbound = "");
    // A counter's value without resetting it; nullopt when it does not exist.
    virtual std::optional<std::int64_t> Counter(const std::string& name) const = 0;

    // The proxy restarted behind a relay in front of its API: every inbound without users, no
    // counter, the uptime and runtime figures (GetSysStats) from zero, while the server and its
    // connections stay up. The recorded calls and the faults set stay.
    virtual void Restart() = 0;
    // The same restart, carried out right after the next GetSysStats is answered, so that the
    // caller's next call (a QueryStats) finds the new, empty run. One-shot.
    virtual void RestartAfterNextSysStats() = 0;
    // Reads every counter whose name contains `pattern` and sets it to zero, as another reader of
    // the API with reset would: the values taken, by name. No call is recorded.
    virtual std::map<std::string, std::int64_t> ReadWithReset(const std::string& pattern) = 0;
    // The next `count` adds (AlterInbound with an AddUserOperation that decodes) fail with `code`
    // and `message` and add nothing; then adds are answered as usual. A count of 0 ends a fault
    // set before. `code` must not be kOk.
    virtual void FailAdds(int count, standin::Code code, const std::string& message) = 0;
    // From now on every stats call (GetStats, QueryStats, GetSysStats) waits `each` before it is
    // carried out and answered, until ReleaseStats: a proxy that answers late.
    void HoldStats(std::chrono::milliseconds each) { holdStats(each); }
    // From now on every stats call waits until ReleaseStats: a proxy that hangs.
    void HoldStatsUntilReleased() { holdStats(std::nullopt); }
    // Ends a hold: the stats calls waiting are carried out at once, in the order received (each
    // even if its caller gave up meanwhile).
    virtual void ReleaseStats() = 0;

protected:
    explicit ProxyStandin(std::vector<std::string> inbounds) : inbounds_(std::move(inbounds)) {}

    const std::vector<std::string>& Inbounds() const { return inbounds_; }
    virtual std::vector<InboundUser> usersOf(const std::string& tag) const = 0;
    virtual void forget(const std::string& tag, const std::string& email) = 0;
    virtual void holdStats(std::optional<std::chrono::milliseconds> each) = 0;

private:
    const std::string& inboundOr(const std::string& inbound) const;

    std::vector<std::string> inbounds_;
};

}  // namespace skerro::testing
