#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerro::delivery::vless {

// What the delivery tells as it works, for an operator's metrics and the supervisor's readiness
// and watchdog. Calls come from any thread and must return at once, without blocking on I/O.
// Every method does nothing unless overridden.
class Monitor {
public:
    enum class Event : std::uint8_t { kUp, kDown, kUnknown, kBadKey };
    enum class ProxyCall : std::uint8_t { kAdd, kRemove, kStats, kQuery, kSysStats };
    enum class CallResult : std::uint8_t {
        kOk,
        kError,
        kNoCounter,  // a counter read the proxy answered without a value: no traffic yet
        kExists,     // an add the proxy refused as its inbound holds the user already
        kUnreachable,  // no proxy answered: the connection is down or cannot be made
    };
    enum class Charge : std::uint8_t {
        kApplied,       // the store took it (a failed read-back aside)
        kNotTaken,      // the store certainly did not take it; it is charged later: carried to
                        // the user's next charge (reset), or read again by the next cycle
                        // (cumulative)
        kMaybeApplied,  // its fate is unknown; it is never sent again
    };

    virtual ~Monitor() = default;

    // Start-up registers `users` stored users; then the daemon is ready.
    virtual void Registering(std::size_t /*users*/) {}
    virtual void Ready() {}
    // A stop signal came: the daemon is ending.
    virtual void Stopping() {}

    // The event subscription stands (told at start and each time it is made again).
    virtual void Subscribed(bool /*up*/) {}
    // The event subscription is lost, or cannot be made, for `reason`.
    virtual void SubscriptionDown(std::string_view /*reason*/) {}
    // The listener took a message of this kind, and is done with it.
    virtual void EventStarted(Event /*kind*/) {}
    virtual void EventDone() {}

    // Whether the connection to the proxy's API stands now (told when it is first made, lost,
    // and made again).
    virtual void ProxyConnected(bool /*up*/) {}
    // One call to the proxy's API has ended; `error` is its failure, null when it had none.
    virtual void ProxyCalled(ProxyCall /*method*/, CallResult /*result*/, const Error* /*error*/) {}
    // One charge has an outcome: its usage in mebibytes, and the error when it failed.
    virtual void Charged(Charge /*outcome*/, double /*mebibytes*/, const Error* /*error*/) {}
    // The usage carried to later charges now, in mebibytes.
    virtual void Carried(double /*mebibytes*/) {}
    // Batches of charges the store took that fewer replicas than asked have acknowledged now:
    // they are sent again until enough do.
    virtual void AwaitingReplica(std::size_t /*batches*/) {}
    // Why the inbound cannot be brought to the stored users now (they cannot be listed, or
    // their listing is held back); none once it can.
    virtual void StoredUsersTrouble(std::optional<std::string> /*reason*/) {}

    // A user was removed for a used-up daily quota.
    virtual void QuotaRemoval() {}

    // Cumulative counters: another daemon holds the node (its instance), so this one charges
    // nothing; none once this one holds it.
    virtual void NodeHeldElsewhere(std::optional<std::string> /*holder*/) {}
    // Cumulative counters: a reading found `users` users whose counters went back within one run
    // of the proxy: another reader resets them.
    virtual void CountersWentBack(std::size_t /*users*/) {}
    // Why the proxy's counters have not been read for a stretch of cycles; none once they are.
    virtual void CountersUnread(std::optional<std::string> /*reason*/) {}
    // Users of the active set whose add the proxy has not taken yet: they are added again each
    // cycle until it does.
    virtual void UsersAwaitingAdd(std::size_t /*users*/) {}

    // An accounting cycle began, and ended after `duration`.
    virtual void CycleStarted() {}
    virtual void CycleEnded(std::chrono::nanoseconds /*duration*/) {}
    // Ticks that fell due while a cycle ran and were dropped.
    virtual void TicksSkipped(std::uint64_t /*count*/) {}
};

}  // namespace skerro::delivery::vless
