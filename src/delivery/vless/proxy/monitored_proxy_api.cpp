#include "delivery/vless/proxy/monitored_proxy_api.h"

namespace skerro::delivery::vless {
namespace {

namespace command = xray::app::proxyman::command;
namespace stats = xray::app::stats::command;

using CallResult = Monitor::CallResult;

// A call that found no proxy, told apart from a proxy that refuses it.
CallResult failureResult(const Error& failure) {
    return failure.code == ErrorCode::kUnavailable ? CallResult::kUnreachable : CallResult::kError;
}

// A counter that does not exist yet is the proxy's answer for a user without traffic: a working
// proxy, told apart from one that fails.
CallResult statsResult(const Result<stats::GetStatsResponse>& response) {
    if (response) return CallResult::kOk;
    return response.error().code == ErrorCode::kNotFound ? CallResult::kNoCounter
                                                         : failureResult(response.error());
}

// A query that matched no counter is answered, but with no value: no user had traffic, or the
// proxy keeps no per-user counters.
CallResult queryResult(const Result<std::size_t>& counters) {
    if (!counters) return failureResult(counters.error());
    return *counters > 0 ? CallResult::kOk : CallResult::kNoCounter;
}

template <typename T>
const Error* errorOf(const Result<T>& outcome) {
    return outcome ? nullptr : &outcome.error();
}

class MonitoredProxyApi final : public ProxyApi {
public:
    MonitoredProxyApi(std::unique_ptr<ProxyApi> api, std::shared_ptr<Monitor> monitor)
        : api_(std::move(api)), monitor_(std::move(monitor)) {}

    void StartAlterInbound(command::AlterInboundRequest request, AlterDone done) override {
        const Monitor::ProxyCall method =
            request.operation().type() == command::RemoveUserOperation::descriptor()->full_name()
                ? Monitor::ProxyCall::kRemove
                : Monitor::ProxyCall::kAdd;
        api_->StartAlterInbound(
            std::move(request), [this, method, done = std::move(done)](Status altered) {
                monitor_->ProxyCalled(method, AlterResult(altered, method), errorOf(altered));
                done(std::move(altered));
            });
    }

    void StartGetStats(stats::GetStatsRequest request, StatsDone done) override {
        api_->StartGetStats(std::move(request), [this, done = std::move(done)](
                                                    Result<stats::GetStatsResponse> response) {
            monitor_->ProxyCalled(Monitor::ProxyCall::kStats, statsResult(response),
                                  errorOf(response));
            done(std::move(response));
        });
    }

    void StartQueryCounters(std::string pattern, CounterVisit visit, QueryDone done,
                            Timeout timeout) override {
        api_->StartQueryCounters(
            std::move(pattern), std::move(visit),
            [this, done = std::move(done)](Result<std::size_t> counters) {
                monitor_->ProxyCalled(Monitor::ProxyCall::kQuery, queryResult(counters),
                                      errorOf(counters));
                done(std::move(counters));
            },
            timeout);
    }

    void StartGetSysStats(SysStatsDone done, Timeout timeout) override {
        api_->StartGetSysStats(
            [this, done = std::move(done)](Result<stats::SysStatsResponse> response) {
                monitor_->ProxyCalled(Monitor::ProxyCall::kSysStats,
                                      response ? CallResult::kOk : failureResult(response.error()),
                                      errorOf(response));
                done(std::move(response));
            },
            timeout);
    }

    void WatchConnection(ConnectionChanged changed) override {
        api_->WatchConnection(std::move(changed));
    }

    void StopWatching() override { api_->StopWatching(); }

    std::string LossReason() const override { return api_->LossReason(); }

private:
    std::unique_ptr<ProxyApi> api_;
    std::shared_ptr<Monitor> monitor_;
};

}  // namespace

// A refused add of a user the inbound holds is part of every cycle that adds users again, told
// apart from a proxy that refuses adds for other reasons (an inbound tag it does not know).
CallResult AlterResult(const Status& altered, Monitor::ProxyCall method) {
    if (altered) return CallResult::kOk;
    if (method == Monitor::ProxyCall::kAdd && altered.error().code == ErrorCode::kAlreadyExists) {
        return CallResult::kExists;
    }
    return failureResult(altered.error());
}

std::unique_ptr<ProxyApi> Monitored(std::unique_ptr<ProxyApi> api,
                                    std::shared_ptr<Monitor> monitor) {
    return std::make_unique<MonitoredProxyApi>(std::move(api), std::move(monitor));
}

}  // namespace skerro::delivery::vless
