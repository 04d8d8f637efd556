/*
 * Sums usage per key in a map without a lock; what is taken leaves the map, so usage that still
 * cannot be charged must be added again.
 */
#include "delivery/vless/carried_usage.h"

namespace skerro::delivery::vless {

void CarriedUsage::Add(const std::string& key, const std::string& uuid, double usage) {
    // A new key starts at 0: adding 1.5, then 2, keeps 3.5.
    Carried& carried = byKey_[key];
    carried.uuid = uuid;
    carried.usage += usage;
}

double CarriedUsage::Take(const std::string& key) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return 0;
    double usage = it->second.usage;
    byKey_.erase(it);
    return usage;
}

std::vector<CarriedUsage::Entry> CarriedUsage::TakeAll() {
    std::vector<Entry> entries;
    entries.reserve(byKey_.size());
    for (auto& [key, carried] : byKey_) {
        entries.push_back({key, std::move(carried.uuid), carried.usage});
    }
    byKey_.clear();
    return entries;
}

}  // namespace skerro::delivery::vless
