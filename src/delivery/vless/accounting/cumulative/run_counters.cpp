#include "delivery/vless/accounting/cumulative/run_counters.h"

namespace skerro::delivery::vless {

RunCounters::Entry& RunCounters::entry(std::string_view uuid) {
    if (const auto packed = repository::PackUuid(uuid)) return packed_[*packed];
    return others_[std::string(uuid)];
}

RunCounters::Entry* RunCounters::find(std::string_view uuid) {
    if (const auto packed = repository::PackUuid(uuid)) {
        const auto found = packed_.find(*packed);
        return found == packed_.end() ? nullptr : &found->second;
    }
    const auto found = others_.find(std::string(uuid));
    return found == others_.end() ? nullptr : &found->second;
}

RunCounters::Values RunCounters::found(const Entry& user) {
    return {(user.state & kUplinkFound) != 0 ? user.read.uplink : 0,
            (user.state & kDownlinkFound) != 0 ? user.read.downlink : 0};
}

void RunCounters::Enter(std::string_view uuid, bool uplink, std::int64_t value) {
    Entry& user = entry(uuid);
    if (user.reading != reading_) {
        user.reading = reading_;
        user.state &= ~(kUplinkFound | kDownlinkFound);
    }
    std::int64_t& kept = uplink ? user.read.uplink : user.read.downlink;
    if (kept != value) user.state &= ~kConfirmed;
    kept = value;
    user.state |= uplink ? kUplinkFound : kDownlinkFound;
}

void RunCounters::ForEachToSend(
    bool everyone, const std::function<void(std::string_view, Values)>& send) const {
    const auto visit = [&](std::string_view uuid, const Entry& user) {
        if (user.reading != reading_) return;
        const Values values = found(user);
        // A counter the reading did not find moved too, when it had counted anything.
        if (everyone || (user.state & kConfirmed) == 0 || values != user.read) send(uuid, values);
    };
    for (const auto& [uuid, user] : packed_) visit(repository::UnpackUuid(uuid).View(), user);
    for (const auto& [uuid, user] : others_) visit(uuid, user);
}

void RunCounters::Confirm(std::string_view uuid, Values values) {
    Entry* user = find(uuid);
    if (user == nullptr) return;
    user->state |= kEverConfirmed;
    if (found(*user) != values) return;
    user->read = values;
    user->state |= kConfirmed;
}

std::size_t RunCounters::Vanished() const {
    std::size_t vanished = 0;
    const auto count = [&](const Entry& user) {
        vanished += user.reading != reading_ && (user.state & kEverConfirmed) != 0;
    };
    for (const auto& [uuid, user] : packed_) count(user);
    for (const auto& [uuid, user] : others_) count(user);
    return vanished;
}

void RunCounters::Clear() {
    packed_ = {};
    others_ = {};
}

}  // namespace skerro::delivery::vless
