#include "delivery/vless/accounting/cumulative/run_counters.h"

namespace skerro::delivery::vless {

RunCounters::Entry& RunCounters::entry(std::string_view uuid) {
    if (const auto packed = repository::PackUuid(uuid)) return packed_[*packed];
    return others_[std::string(uuid)];
}

void RunCounters::Enter(std::string_view uuid, bool uplink, std::int64_t value) {
    Entry& user = entry(uuid);
    if (user.reading != reading_) {
        user.read = {};
        user.reading = reading_;
    }
    (uplink ? user.read.uplink : user.read.downlink) = value;
}

void RunCounters::ForEachToSend(
    bool everyone, const std::function<void(std::string_view, Values)>& send) const {
    const auto visit = [&](std::string_view uuid, const Entry& user) {
        if (user.reading == reading_ && (everyone || user.read != user.confirmed)) {
            send(uuid, user.read);
        }
    };
    for (const auto& [uuid, user] : packed_) visit(repository::UnpackUuid(uuid).View(), user);
    for (const auto& [uuid, user] : others_) visit(uuid, user);
}

void RunCounters::Confirm(std::string_view uuid, Values values) {
    if (const auto packed = repository::PackUuid(uuid)) {
        if (auto found = packed_.find(*packed); found != packed_.end()) {
            found->second.confirmed = values;
        }
    } else if (auto found = others_.find(std::string(uuid)); found != others_.end()) {
        found->second.confirmed = values;
    }
}

std::size_t RunCounters::Vanished() const {
    std::size_t vanished = 0;
    const auto count = [&](const Entry& user) {
        vanished += user.reading != reading_ && user.confirmed != Values{-1, -1};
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
