#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skerro::standin {

// The status codes the stand-in answers with; the numbers are gRPC's own.
enum class Code : int {
    kOk = 0,
    kInvalidArgument = 3,
    kNotFound = 5,
    kAlreadyExists = 6,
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
// name) and the calls received. Every operation takes one lock, so each is atomic and the object
// is safe to use from several threads.
class State {
public:
    // Creates the given inbounds, empty.
    explicit State(const std::vector<std::string>& inboundTags);

    // Adds a user to an inbound: NOT_FOUND for an unknown tag, ALREADY_EXISTS for an e-mail that
    // the inbound has, INVALID_ARGUMENT for an empty e-mail.
    Answer<void> AddUser(const std::string& tag, InboundUser user);
    // Takes a user out of an inbound: NOT_FOUND for an unknown tag or an e-mail it lacks.
    Answer<void> RemoveUser(const std::string& tag, const std::string& email);
    // The users of an inbound ordered by e-mail; NOT_FOUND for an unknown tag.
    Answer<std::vector<InboundUser>> Users(const std::string& tag) const;

    // A counter's value, set to zero in the same step when `reset` is true; NOT_FOUND with a
    // "not found" text when there is no counter of that name.
    Answer<std::int64_t> ReadCounter(const std::string& name, bool reset);
    // Every counter whose name contains `pattern`, in name order, each set to zero as it is read
    // when `reset` is true. No match is an empty answer, not a refusal.
    std::vector<NamedCounter> QueryCounters(std::string_view pattern, bool reset);
    // Whole seconds since the state was made: the proxy's uptime. A restarted proxy is a new
    // state, with no users and no counters.
    std::uint32_t UptimeSeconds() const;

    // Adds bytes to a user's uplink and downlink counters, creating them at zero first; an absent
    // amount leaves that counter alone. INVALID_ARGUMENT for an empty e-mail, no amount, a
    // negative amount or a sum beyond 64 bits (then neither counter changes).
    Answer<void> AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                            std::optional<std::int64_t> downlink);

    void Record(RecordedCall call);
    std::vector<RecordedCall> Calls() const;  // in the order received
    void ClearCalls();

private:
    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, InboundUser>> inbounds_;
    // Counters outlive their user's removal, as the proxy's do, until the proxy stops.
    std::map<std::string, std::int64_t> counters_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::vector<RecordedCall> calls_;
};

}  // namespace skerro::standin
