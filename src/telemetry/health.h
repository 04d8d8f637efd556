#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skerro::telemetry {

// Whether the daemon's two loops are alive, from what the delivery tells as it works: the
// watchdog is pinged and /healthz answers 200 on its verdict. Safe for use from any thread; each
// update is a few atomic stores, as the delivery's threads make them on their way.
//
// Stuck means: an accounting cycle that has run longer than its limit (3 periods, at least
// 10 s), no cycle ended for a period plus that limit, or one event handled for longer than 30 s.
class Health {
public:
    using Clock = std::chrono::steady_clock;

    // Conditions that make the daemon unhealthy while they last, though both loops are alive.
    enum class Trouble : std::uint8_t {
        kSentinelDisagrees,    // a Sentinel names another master than the one followed
        kChargesAwaitReplica,  // charges the store took that no replica has acknowledged
        kAddsRefused,          // the proxy refuses every add (AddRefusals)
        kStoredUsers,          // the stored users cannot be listed, or their listing is held
        kNodeHeldElsewhere,    // another daemon holds the node: this one charges nothing
        kCountersUnread,       // the proxy's counters have not been read for a stretch
        kUsersAwaitingAdd,     // active users the proxy has not taken yet
    };

    static constexpr Clock::duration kEventLimit = std::chrono::seconds(30);
    static constexpr Clock::duration kShortestCycleLimit = std::chrono::seconds(10);
    static constexpr int kPeriodsPerCycleLimit = 3;

    // The longest a cycle may run with accounting period `period`; the clock's longest duration
    // when three periods lie beyond it. Sums with the limit are held there too, so a period too
    // long to ever come is never judged overdue.
    static Clock::duration CycleLimit(Clock::duration period);

    struct Verdict {
        bool ready = false;                   // start-up is done
        bool subscribed = false;              // the event subscription holds a connection
        std::string subscriptionDown{};       // why not, when it is known
        bool subscriptionNotMadeYet = false;  // none has stood since start
        bool proxyConnected = true;           // no loss of the proxy's API connection stands
        std::string stuck;  // why a loop counts as stuck; empty while both are alive
        std::vector<std::string> troubles{};  // the reasons of the troubles that last

        // Both loops alive, start-up done: the watchdog may be pinged.
        bool Alive() const { return ready && stuck.empty(); }
        // What /healthz answers 200 on. A proxy that is down is no reason to restart the
        // daemon, which finds it again by itself: it counts here only.
        bool Healthy() const { return Alive() && subscribed && proxyConnected && troubles.empty(); }
        // Why it is not healthy, one reason a line; empty when healthy.
        std::string Problems() const;
    };

    // The accounting period; set before the delivery starts.
    void Watch(Clock::duration period);

    void Ready(Clock::time_point now);
    void Subscribed(bool up);
    // Not subscribed, for `reason`, which /healthz tells.
    void SubscriptionDown(std::string_view reason);
    void ProxyConnected(bool up);
    void EventStarted(Clock::time_point now);
    void EventDone();
    void CycleStarted(Clock::time_point now);
    void CycleEnded(Clock::time_point now);
    // `trouble` lasts, for `reason`, which /healthz tells; none ends it.
    void Troubled(Trouble trouble, std::optional<std::string> reason);

    Verdict Judge(Clock::time_point now) const;

private:
    using Ticks = std::int64_t;  // nanoseconds of Clock; 0 for none
    static Ticks ticksOf(Clock::time_point time) { return time.time_since_epoch().count(); }

    std::atomic<Ticks> period_ = 0;
    std::atomic<Ticks> readyAt_ = 0;
    std::atomic<Ticks> eventStartedAt_ = 0;
    std::atomic<Ticks> cycleStartedAt_ = 0;
    std::atomic<Ticks> lastCycleEndAt_ = 0;  // or the start of the accounting
    std::atomic<bool> subscribed_ = false;
    std::atomic<bool> everSubscribed_ = false;
    mutable std::mutex subscriptionLock_;
    std::string subscriptionDown_;  // under subscriptionLock_
    mutable std::mutex troublesLock_;
    std::map<Trouble, std::string> troubles_;  // under troublesLock_
    // Until the first connection is told, only a proxy that cannot be reached counts as down.
    std::atomic<bool> proxyConnected_ = true;
};

}  // namespace skerro::telemetry
