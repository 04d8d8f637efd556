#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "delivery/vless/monitor.h"

namespace skerro::telemetry {

// The daemon's metrics, all named skerro_*, in a registry of their own. Every label value that
// can occur is there from the start, at zero, so that rates and alerts see a series before its
// first increment. Updates are safe from any thread and cost an atomic add each.
class Metrics final : public prometheus::Collectable {
public:
    using Monitor = delivery::vless::Monitor;

    // `activeUsers` is asked at every collection, from the server's threads. The last cycle's
    // end reads the time of construction until told otherwise.
    Metrics(std::string version, std::function<std::size_t()> activeUsers);

    void Event(Monitor::Event kind);
    void ProxyCalled(Monitor::ProxyCall method, Monitor::CallResult result);
    void Charged(Monitor::Charge outcome, double mebibytes);
    void Carried(double mebibytes);
    void AwaitingReplica(std::size_t batches);
    void QuotaRemoval();
    void Subscribed(bool up);
    void ProxyConnected(bool up);
    void ProxyRefusingAdds(bool refusing);
    void NodeHeldElsewhere(bool held);
    void CountersWentBack(std::size_t users);
    void UsersAwaitingAdd(std::size_t users);
    void TicksSkipped(std::uint64_t count);
    // The accounting period, and when the accounting began (before the first cycle ends, that
    // time stands as the last cycle's end; before the accounting begins, the daemon's start).
    void AccountingBegan(std::chrono::nanoseconds period, std::chrono::system_clock::time_point at);
    void CycleEnded(std::chrono::nanoseconds duration, std::chrono::system_clock::time_point at);

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    prometheus::Registry registry_;
    std::function<std::size_t()> activeUsers_;
    prometheus::Gauge& activeUsersGauge_;
    std::array<prometheus::Counter*, 4> events_{};
    // By method, then result (ok, error, not found: an error but for counter reads; exists: an
    // error but for adds).
    std::array<std::array<prometheus::Counter*, 5>, 5> proxyCalls_{};
    std::array<prometheus::Counter*, 3> charges_{};
    prometheus::Counter& chargedMebibytes_;
    prometheus::Gauge& carriedMebibytes_;
    prometheus::Gauge& awaitingReplica_;
    prometheus::Counter& quotaRemovals_;
    prometheus::Histogram& cycleDuration_;
    prometheus::Counter& cycles_;
    prometheus::Counter& ticksSkipped_;
    prometheus::Gauge& lastCycleEnd_;
    prometheus::Gauge& period_;
    prometheus::Gauge& subscriptionUp_;
    prometheus::Gauge& proxyApiUp_;
    prometheus::Gauge& proxyRefusingAdds_;
    prometheus::Gauge& nodeHeldElsewhere_;
    prometheus::Counter& countersWentBack_;
    prometheus::Gauge& usersAwaitingAdd_;
};

}  // namespace skerro::telemetry
