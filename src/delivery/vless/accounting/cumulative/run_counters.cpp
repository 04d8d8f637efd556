/*
 * Keeps each user's counters from one reading to the next and picks out those the store must still
 * be told of. A cycle runs BeginReading, Enter for each counter, ForEachToSend, then Confirm with
 * the values sent; the state bits carry what was found and confirmed between these steps.
 */
#include "delivery/vless/accounting/cumulative/run_counters.h"

namespace skerro::delivery::vless {

RunCounters::Entry& RunCounters::entry(std::string_view uuid) {
    if (const auto packed = repository::PackUuid(uuid)) return packed_[*packed];
    return others_[std::string(uuid)];
}

// Adds no entry, unlike entry(): an insertion could move the table's entries while other threads
// confirm their own users.
RunCounters::Entry* RunCounters::find(std::string_view uuid) {
    if (const auto packed = repository::PackUuid(uuid)) {
        const auto found = packed_.find(*packed);
        return found == packed_.end() ? nullptr : &found->second;
    }
    const auto found = others_.find(std::string(uuid));
    return found == others_.end() ? nullptr : &found->second;
}

RunCounters::Values RunCounters::found(const Entry& user) {
    return {(user.state & kUplinkFound) != 0 ? user.uplink : 0,
            (user.state & kDownlinkFound) != 0 ? user.downlink : 0};
}

void RunCounters::BeginReading(std::size_t users) {
    // Values and confirmations stay, since Enter compares the new reading with them.
    for (auto& [uuid, user] : packed_) user.state &= ~kFound;
    for (auto& [uuid, user] : others_) user.state &= ~kFound;
    if (packed_.size() < users) packed_.reserve(users);
}

void RunCounters::Enter(std::string_view uuid, bool uplink, std::int64_t value) {
    Entry& user = entry(uuid);
    const std::int64_t kept = uplink ? user.uplink : user.downlink;
    if (kept != value) user.state &= ~kConfirmed;
    if (uplink) {
        user.uplink = value;
    } else {
        user.downlink = value;
    }
    user.state |= uplink ? kUplinkFound : kDownlinkFound;
}

void RunCounters::ForEachToSend(
    bool everyone, const std::function<void(std::string_view, Values)>& send) const {
    const auto visit = [&](std::string_view uuid, const Entry& user) {
        if ((user.state & kFound) == 0) return;
        const Values values = found(user);
        // A counter the reading did not find moved too, when it had counted anything.
        const bool moved = (user.state & kConfirmed) == 0 || values.uplink != user.uplink ||
                           values.downlink != user.downlink;
        if (everyone || moved) send(uuid, values);
    };
    for (const auto& [uuid, user] : packed_) visit(repository::UnpackUuid(uuid).View(), user);
    for (const auto& [uuid, user] : others_) visit(uuid, user);
}

void RunCounters::Confirm(std::string_view uuid, Values values) {
    Entry* user = find(uuid);
    if (user == nullptr) return;
    user->state |= kEverConfirmed;
    // Values that differ from the reading's leave the user unconfirmed, so it is sent again.
    if (found(*user) != values) return;
    // This zeroes a counter the reading missed: with uplink 500 kept and only downlink 70 found,
    // {0, 70} is confirmed and the same reading next time sends nothing.
    user->uplink = values.uplink;
    user->downlink = values.downlink;
    user->state |= kConfirmed;
}

// Right only once the whole reading is entered: until then, confirmed users still to come count as
// vanished.
std::size_t RunCounters::Vanished() const {
    std::size_t vanished = 0;
    const auto count = [&](const Entry& user) {
        vanished += (user.state & kFound) == 0 && (user.state & kEverConfirmed) != 0;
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
