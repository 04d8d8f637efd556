/*
 * Keeps the daemon's metrics in one prometheus registry and hands them out as families. The
 * constructor registers the metrics and keeps references or pointers to them, so an update is a
 * direct call or an array lookup, with no search by name or label. The reporting methods then push
 * each change as it happens, while the number of active users is pulled through a callback when
 * Collect runs. No lock is taken here, so concurrent use rests on the prometheus objects
 * themselves.
 */
#include "telemetry/metrics.h"

namespace skerro::telemetry {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// From a few users on loopback (milliseconds) to a large set behind a distant store (minutes).
const prometheus::Histogram::BucketBoundaries kCycleBuckets = {
    0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800};

// Fractions are kept: 1,500,000,000 ns gives 1.5, where a cast to whole seconds would give 1.
double secondsOf(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

double unixSeconds(std::chrono::system_clock::time_point at) {
    return secondsOf(at.time_since_epoch());
}

}  // namespace

// Each initializer registers with registry_, so that member has to be constructed before them.
// Add({}) makes the one series without labels, which is exported as 0 before its first update. The
// references stay valid as long as the registry, which owns the metrics. The body then makes the
// families whose series differ by label.
Metrics::Metrics(std::string version, std::function<std::size_t()> activeUsers)
    : activeUsers_(std::move(activeUsers)),
      activeUsersGauge_(BuildGauge()
                            .Name("skerro_active_users")
                            .Help("Users in the active set: in the inbound, or to be added again")
                            .Register(registry_)
                            .Add({})),
      chargedMebibytes_(BuildCounter()
                            .Name("skerro_charged_mebibytes_total")
                            .Help("Usage the store took, in mebibytes")
                            .Register(registry_)
                            .Add({})),
      carriedMebibytes_(BuildGauge()
                            .Name("skerro_carried_mebibytes")
                            .Help("Usage the store refused, held to go with later charges, in "
                                  "mebibytes; kept in the journal when the daemon ends, lost "
                                  "without one")
                            .Register(registry_)
                            .Add({})),
      awaitingReplica_(BuildGauge()
                           .Name("skerro_charge_batches_awaiting_replica")
                           .Help("Batches of charges the store took that fewer replicas than "
                                 "asked have acknowledged; sent again until enough do")
                           .Register(registry_)
                           .Add({})),
      quotaRemovals_(BuildCounter()
                         .Name("skerro_quota_removals_total")
                         .Help("Users removed from the inbound for a used-up daily quota")
                         .Register(registry_)
                         .Add({})),
      cycleDuration_(BuildHistogram()
                         .Name("skerro_cycle_duration_seconds")
                         .Help("How long each accounting cycle ran")
                         .Register(registry_)
                         .Add({}, kCycleBuckets)),
      cycles_(BuildCounter()
                  .Name("skerro_cycles_total")
                  .Help("Accounting cycles run")
                  .Register(registry_)
                  .Add({})),
      ticksSkipped_(BuildCounter()
                        .Name("skerro_ticks_skipped_total")
                        .Help("Cycles that fell due while one ran, and were dropped")
                        .Register(registry_)
                        .Add({})),
      lastCycleEnd_(BuildGauge()
                        .Name("skerro_last_cycle_end_timestamp_seconds")
                        .Help("When the last accounting cycle ended (before the first one, when "
                              "the accounting began), in seconds since the Unix epoch")
                        .Register(registry_)
                        .Add({})),
      period_(BuildGauge()
                  .Name("skerro_cycle_period_seconds")
                  .Help("The accounting period")
                  .Register(registry_)
                  .Add({})),
      subscriptionUp_(BuildGauge()
                          .Name("skerro_store_subscription_up")
                          .Help("1 while the event subscription holds a connection, else 0")
                          .Register(registry_)
                          .Add({})),
      proxyApiUp_(BuildGauge()
                      .Name("skerro_proxy_api_up")
                      .Help("1 while the connection to the proxy's API stands, else 0")
                      .Register(registry_)
                      .Add({})),
      proxyRefusingAdds_(BuildGauge()
                             .Name("skerro_proxy_refusing_adds")
                             .Help("1 while the proxy refuses every add, for another reason than "
                                   "holding the user already, else 0")
                             .Register(registry_)
                             .Add({})),
      nodeHeldElsewhere_(BuildGauge()
                             .Name("skerro_node_held_elsewhere")
                             .Help("1 while another daemon holds this node's counter values, so "
                                   "that this one charges nothing (cumulative counters), else 0")
                             .Register(registry_)
                             .Add({})),
      countersWentBack_(BuildCounter()
                            .Name("skerro_counters_went_back_total")
                            .Help("Users whose cumulative counters were found lower than their "
                                  "last charge within one run of the proxy: another reader "
                                  "resets them")
                            .Register(registry_)
                            .Add({})),
      usersAwaitingAdd_(BuildGauge()
                            .Name("skerro_users_awaiting_add")
                            .Help("Active users whose add the proxy has not taken yet; added again "
                                  "each cycle")
                            .Register(registry_)
                            .Add({})) {
    // Made at the daemon's start: until the accounting is watched, that is the time that stands
    // for the last cycle's end, never the epoch.
    lastCycleEnd_.Set(unixSeconds(std::chrono::system_clock::now()));

    // Only this local name for the family goes away at the end of the constructor; the registry
    // owns the family and its series, so the pointers kept below stay good.
    auto& events = BuildCounter()
                       .Name("skerro_events_total")
                       .Help("Messages taken from the event channel, by kind")
                       .Register(registry_);
    // The order is that of the values of Monitor::Event, which Event uses as an index: a kind
    // added or moved there has to be added or moved here too. Making all four series now shows
    // each as 0 before its first message.
    events_ = {&events.Add({{"kind", "up"}}), &events.Add({{"kind", "down"}}),
               &events.Add({{"kind", "unknown"}}), &events.Add({{"kind", "bad_key"}})};

    auto& calls = BuildCounter()
                      .Name("skerro_proxy_calls_total")
                      .Help("Calls to the proxy's API, by method and outcome")
                      .Register(registry_);
    // In the order of Monitor::ProxyCall, whose value is the index into both this list and
    // proxyCalls_. The loop reads one name for each row of proxyCalls_, so a new method needs its
    // name here as well.
    const char* const methods[] = {"add", "remove", "stats", "query", "sys_stats"};
    for (std::size_t method = 0; method < proxyCalls_.size(); ++method) {
        auto& results = proxyCalls_[method];
        // The second index is the value of Monitor::CallResult, in this order: ok, error, not
        // found, exists, no proxy reached.
        results[0] = &calls.Add({{"method", methods[method]}, {"result", "ok"}});
        results[1] = &calls.Add({{"method", methods[method]}, {"result", "error"}});
        // Only a counter read has a "not found" that means no failure, and only an add an
        // "exists"; elsewhere they cannot occur, and would be errors.
        const auto kind = static_cast<Monitor::ProxyCall>(method);
        const bool read = kind == Monitor::ProxyCall::kStats || kind == Monitor::ProxyCall::kQuery;
        // Where a result has no series of its own, its place points at the error counter. No place
        // is left null for ProxyCalled to trip on, and no series is exported that could only stay
        // at 0. With five methods, two of them reads and one the add, that makes 10 + 2 + 1 = 13
        // series rather than 25.
        results[2] =
            read ? &calls.Add({{"method", methods[method]}, {"result", "not_found"}}) : results[1];
        results[3] = kind == Monitor::ProxyCall::kAdd
                         ? &calls.Add({{"method", methods[method]}, {"result", "exists"}})
                         : results[1];
        results[4] = results[1];  // no proxy reached: an error, as a refusal is
    }

    auto& charges = BuildCounter()
                        .Name("skerro_charges_total")
                        .Help("Charges of usage sent to the store, by outcome")
                        .Register(registry_);
    // "carried" for charges the store did not take, in either counter mode: each is charged later.
    charges_ = {&charges.Add({{"result", "applied"}}), &charges.Add({{"result", "carried"}}),
                &charges.Add({{"result", "maybe_applied"}})};

    // The gauge is set once and no reference is kept, since its value never changes. `version` is
    // moved from here, so nothing after this may read it.
    BuildGauge()
        .Name("skerro_build_info")
        .Help("The daemon's version, as a label of a constant 1")
        .Register(registry_)
        .Add({{"version", std::move(version)}})
        .Set(1);
}

void Metrics::Event(Monitor::Event kind) { events_[static_cast<std::size_t>(kind)]->Increment(); }

// Both values index the table unchecked, so they have to be enumerators that the constructor
// filled a place for. Several results can end in one counter: a "not found" for an add raises that
// method's "error" series.
void Metrics::ProxyCalled(Monitor::ProxyCall method, Monitor::CallResult result) {
    proxyCalls_[static_cast<std::size_t>(method)][static_cast<std::size_t>(result)]->Increment();
}

// Each outcome counts one charge, but only an applied one adds to the usage total. After 2 MiB
// applied, 5 carried and 1 maybe applied, the total is up by 2 and each of the three outcome
// counters by 1.
void Metrics::Charged(Monitor::Charge outcome, double mebibytes) {
    charges_[static_cast<std::size_t>(outcome)]->Increment();
    if (outcome == Monitor::Charge::kApplied) chargedMebibytes_.Increment(mebibytes);
}

// Takes the whole amount held now, not a change to it: each call replaces the last value, and 0
// clears it.
void Metrics::Carried(double mebibytes) { carriedMebibytes_.Set(mebibytes); }

// The number waiting at present, which replaces the one before, so a caller has to report the fall
// as well as the rise.
void Metrics::AwaitingReplica(std::size_t batches) {
    awaitingReplica_.Set(static_cast<double>(batches));
}

void Metrics::QuotaRemoval() { quotaRemovals_.Increment(); }

void Metrics::Subscribed(bool up) { subscriptionUp_.Set(up ? 1 : 0); }

void Metrics::ProxyConnected(bool up) { proxyApiUp_.Set(up ? 1 : 0); }

void Metrics::ProxyRefusingAdds(bool refusing) { proxyRefusingAdds_.Set(refusing ? 1 : 0); }

void Metrics::NodeHeldElsewhere(bool held) { nodeHeldElsewhere_.Set(held ? 1 : 0); }

// Adds to a running total, so `users` is the number newly found, not a sum so far; repeating a sum
// would count the same users again.
void Metrics::CountersWentBack(std::size_t users) {
    countersWentBack_.Increment(static_cast<double>(users));
}

void Metrics::UsersAwaitingAdd(std::size_t users) {
    usersAwaitingAdd_.Set(static_cast<double>(users));
}

// `count` is the number of ticks dropped since the last report, as it is added to the total.
void Metrics::TicksSkipped(std::uint64_t count) {
    ticksSkipped_.Increment(static_cast<double>(count));
}

// Replaces the time set by the constructor with the accounting's own start. A reader that compares
// the age of the last cycle's end with the period then has a sensible start before any cycle has
// ended.
void Metrics::AccountingBegan(std::chrono::nanoseconds period,
                              std::chrono::system_clock::time_point at) {
    period_.Set(secondsOf(period));
    lastCycleEnd_.Set(unixSeconds(at));
}

// One call for each cycle keeps the three metrics in step: the histogram's own count grows
// together with cycles_. A cycle of 0.3 s falls in the bucket up to 0.5, and one longer than 1800
// s only in the final, unbounded one. `at` is wall-clock time, while `duration` is passed in
// separately, so a clock that is set back does not distort it.
void Metrics::CycleEnded(std::chrono::nanoseconds duration,
                         std::chrono::system_clock::time_point at) {
    cycleDuration_.Observe(secondsOf(duration));
    cycles_.Increment();
    lastCycleEnd_.Set(unixSeconds(at));
}

// The gauge is refreshed before the registry is read; in the other order the output would show the
// number from the previous call. activeUsers_ runs on the thread that collects, so it has to be
// callable from there, and what it refers to has to outlive this object's last Collect. An empty
// function would throw here.
std::vector<prometheus::MetricFamily> Metrics::Collect() const {
    activeUsersGauge_.Set(static_cast<double>(activeUsers_()));
    return registry_.Collect();
}

}  // namespace skerro::telemetry
