#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/xray-standin/runtime_figures.h"

namespace skerro::standin {

// The status codes the stand-in answers with; the numbers are gRPC's own.
enum class Code : int {
    kOk = 0,
    kCancelled = 1,
    kUnknown = 2,
    kInvalidArgument = 3,
    kDeadlineExceeded = 4,
    kNotFound = 5,
    kAlreadyExists = 6,
    kPermissionDenied = 7,
    kResourceExhausted = 8,
    kFailedPrecondition = 9,
    kAborted = 10,
    kOutOfRange = 11,
    kUnimplemented = 12,
    kInternal = 13,
    kUnavailable = 14,
    kDataLoss = 15,
    kUnauthenticated = 16,
};

// Why a request was refused: the status code and text sent back to the caller.
struct Refusal {
    Code code = Code::kInvalidArgument;
    std::string message;
};

template <typename T>
using Answer = std::expected<T, Refusal>;

// "OK", "INVALID_ARGUMENT", ...: gRPC's name of the code, for log lines.
std::string_view CodeName(Code code);
// Whether `number` is one of gRPC's status codes other than OK.
bool IsErrorCode(int number);

// A user of an inbound with its VLESS account.
struct InboundUser {
    std::string email;
    std::uint32_t level = 0;
    std::string id;
    std::string flow;
    std::string encryption;

    bool operator==(const InboundUser&) const = default;
};

// One call of the proxy API as it arrived and as it was answered.
struct RecordedCall {
    std::string method;   // "/xray.app.stats.command.StatsService/GetStats"
    std::string request;  // the request message's bytes exactly as received
    int code = 0;         // the gRPC status code answered (0 is OK)
    std::string message;  // the status text answered
};

inline constexpr std::string_view kAlterInboundMethod =
    "/xray.app.proxyman.command.HandlerService/AlterInbound";
inline constexpr std::string_view kGetStatsMethod = "/xray.app.stats.command.StatsService/GetStats";
inline constexpr std::string_view kQueryStatsMethod =
    "/xray.app.stats.command.StatsService/QueryStats";
inline constexpr std::string_view kGetSysStatsMethod =
    "/xray.app.stats.command.StatsService/GetSysStats";

// One counter as a query answers it.
struct NamedCounter {
    std::string name;
    std::int64_t value = 0;
};

// The names under which the proxy counts a user's traffic.
std::string UplinkCounter(std::string_view email);
std::string DownlinkCounter(std::string_view email);

// What the stand-in holds: inbounds (by tag) with their users (by e-mail), traffic counters (by
// name), the run of the proxy they belong to and the calls received; and the faults a test set.
// Every operation takes one lock, so each is atomic and the object is safe to use from several
// threads.
class State {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Creates the given inbounds, empty, in a run that starts now by `clock`.
    explicit State(const std::vector<std::string>& inboundTags,
                   Clock clock = std::chrono::steady_clock::now);

    // Adds a user to an inbound: NOT_FOUND for an unknown tag, ALREADY_EXISTS for an e-mail that
    // the inbound has, INVALID_ARGUMENT for an empty e-mail; the refusal FailAdds set while it
    // lasts, adding nothing.
    Answer<void> AddUser(const std::string& tag, InboundUser user);
    // Takes a user out of an inbound: NOT_FOUND for an unknown tag or an e-mail it lacks.
    Answer<void> RemoveUser(const std::string& tag, const std::string& email);
    // The users of an inbound ordered by e-mail; NOT_FOUND for an unknown tag.
    Answer<std::vector<InboundUser>> Users(const std::string& tag) const;

    // A counter's value, set to zero in the same step when `reset` is true; NOT_FOUND with a
    // "not found" text when there is no counter of that name.
    Answer<std::int64_t> ReadCounter(const std::string& name, bool reset);
    // Every counter whose name contains `pattern`, in name order, each set to zero as it is read
    // when `reset` is true. No match is an empty answer, not a refusal. Like the proxy's, it
    // walks every counter whatever the pattern.
    std::vector<NamedCounter> QueryCounters(std::string_view pattern, bool reset);
    // The runtime figures of the current run (the uptime in whole seconds since it started).
    // With a restart armed by RestartAfterNextSysStats, the state restarts right after reading
    // them, in the same step, so the next call already finds the new run.
    SysFigures SysStats();

    // Starts again as a restarted proxy would: every inbound without users, no counter, the
    // uptime and the runtime figures from zero. The calls recorded and the faults set stay.
    void Restart();
    // Arms one Restart, carried out right after the next SysStats has been read.
    void RestartAfterNextSysStats();
    // The next `count` AddUser calls are refused with `refusal` and add nothing; then adds are
    // answered as usual again. A count of 0 ends a fault set before.
    void FailAdds(int count, Refusal refusal);

    // Adds bytes to a user's uplink and downlink counters, creating them at zero first; an absent
    // amount leaves that counter alone. INVALID_ARGUMENT for an empty e-mail, no amount, a
    // negative amount or a sum beyond 64 bits (then neither counter changes).
    Answer<void> AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                            std::optional<std::int64_t> downlink);

    void Record(RecordedCall call);
    std::vector<RecordedCall> Calls() const;  // in the order received
    void ClearCalls();

private:
    void restart();  // with the lock held

    mutable std::mutex lock_;
    const Clock clock_;
    std::map<std::string, std::map<std::string, InboundUser>> inbounds_;
    // Counters outlive their user's removal, as the proxy's do, until the proxy restarts.
    std::map<std::string, std::int64_t> counters_;
    RuntimeFigures figures_;
    bool restartAfterSysStats_ = false;
    int failingAdds_ = 0;
    Refusal addFailure_;
    std::vector<RecordedCall> calls_;
};

}  // namespace skerro::standin
