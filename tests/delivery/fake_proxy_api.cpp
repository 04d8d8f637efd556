#include "tests/delivery/fake_proxy_api.h"

#include <thread>

#include "delivery/vless/requests.h"
#include "xray/app/proxyman/command/command.pb.h"
#include "xray/app/stats/command/command.pb.h"

namespace skerro::delivery::vless {

namespace command = xray::app::proxyman::command;
namespace stats = xray::app::stats::command;

Status FakeProxyApi::AlterInbound(const command::AlterInboundRequest& request) {
    if (beforeAlter) beforeAlter(request);
    std::this_thread::sleep_for(latency_);
    std::lock_guard guard(lock_);
    const auto& operation = request.operation();
    if (operation.type() == "xray.app.proxyman.command.AddUserOperation") {
        command::AddUserOperation add;
        add.ParseFromString(operation.value());
        if (!users_.insert(add.user().email()).second) return Fail("already exists");
        return {};
    }
    command::RemoveUserOperation remove;
    remove.ParseFromString(operation.value());
    if (users_.erase(remove.email()) == 0) return Fail("not found");
    return {};
}

Result<stats::GetStatsResponse> FakeProxyApi::GetStats(const stats::GetStatsRequest& request) {
    std::this_thread::sleep_for(latency_);
    std::lock_guard guard(lock_);
    auto counter = counters_.find(request.name());
    if (counter == counters_.end()) return Fail(request.name() + " not found");
    stats::GetStatsResponse response;
    response.mutable_stat()->set_name(request.name());
    response.mutable_stat()->set_value(counter->second);
    if (request.reset()) counter->second = 0;
    return response;
}

void FakeProxyApi::AddTraffic(const std::string& email, std::int64_t bytes) {
    std::lock_guard guard(lock_);
    counters_[UplinkCounter(email)] += bytes;
    counters_[DownlinkCounter(email)] += bytes;
}

bool FakeProxyApi::HasUser(const std::string& email) const {
    std::lock_guard guard(lock_);
    return users_.contains(email);
}

std::int64_t FakeProxyApi::UnreadBytes() const {
    std::lock_guard guard(lock_);
    std::int64_t total = 0;
    for (const auto& [name, bytes] : counters_) total += bytes;
    return total;
}

}  // namespace skerro::delivery::vless
