// The accounting loop of the Manager: traffic read from the proxy, charged to the store.

#include <utility>

#include "delivery/vless/manager.h"
#include "delivery/vless/requests.h"
#include "delivery/vless/ticker.h"
#include "delivery/vless/usage.h"
#include "xray/app/stats/command/command.pb.h"

namespace skerro::delivery::vless {

using logger::Err;
using logger::Float;
using logger::Text;

void Manager::CollectBandwidth() {
    Ticker ticker(Ticker::Clock::now(), cycle_);
    while (true) {
        ticker.Wait();
        RunCycle();
    }
}

void Manager::RunCycle() {
    // What earlier cycles could not charge; what this one cannot goes to the next.
    CarriedUsage earlier = std::exchange(carried_, {});
    for (const std::string& uuid : repo_->VLess->GetUsers()) {
        // A user that an event removed since the copy was taken is not added back; its traffic
        // up to the removal is still charged.
        const bool active = addAgainIfActive(uuid);

        const std::string email = UserEmail(uuid, *config_);
        const std::int64_t uplink = takeCounter(UplinkCounter(email));
        const std::int64_t downlink = takeCounter(DownlinkCounter(email));
        const bool traffic = uplink != 0 || downlink != 0;
        if (!traffic && earlier.Empty()) continue;

        const std::string key = repo_->VLess->GetKeyByUUID(uuid);
        const double carried = earlier.Take(key);
        if (!traffic && carried == 0) continue;

        charge(uuid, key, UsageInMebibytes(uplink, downlink) + carried, active);
    }
    // What is left belongs to users that are no longer active: charged all the same.
    for (const CarriedUsage::Entry& entry : earlier.TakeAll()) {
        charge(entry.uuid, entry.key, entry.usage, false);
    }
}

std::int64_t Manager::takeCounter(const std::string& name) {
    xray::app::stats::command::GetStatsRequest request;
    request.set_name(name);
    request.set_reset(true);
    // A counter the proxy does not have yet, or cannot report, counts as no traffic.
    auto response = proxy_->GetStats(request);
    if (!response || !response->has_stat()) return 0;
    return response->stat().value();
}

void Manager::charge(const std::string& uuid, const std::string& key, double usage, bool active) {
    repository::Charge charged = repo_->VLess->UpdateBandwidth(uuid, key, usage);
    if (charged.error) {
        logger_->Error("failed to update bandwidth", Text("uuid", uuid), Float("usage", usage),
                       Err(*charged.error));
        if (!charged.user) {
            // Charged again with the next charge that succeeds, unless the store may have
            // taken it already: charging twice would be worse than losing it.
            if (charged.error->notApplied) carried_.Add(key, uuid, usage);
            return;
        }
    } else {
        logger_->Debug("updated bandwidth usage", Text("uuid", uuid), Float("usage", usage),
                       Float("quota", charged.user->DailyQuota));
    }
    if (!active || charged.user->DailyQuota > 0) return;

    logger_->Debug("bandwidth allotted limit reached, removing user...", Text("uuid", uuid));
    if (auto removed = RemoveUser(uuid); !removed) {
        logger_->Debug("failed to remove user", Err(removed.error()), Text("uuid", uuid));
    }
}

}  // namespace skerro::delivery::vless
