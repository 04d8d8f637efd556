/*
 * Keeps a set of users in two tables: a text that PackUuid can pack goes into one as its bytes,
 * any other into the second unchanged. Add, remove and lookup choose the table by the same test,
 * so a user is never in both and the two sizes add up to the count.
 */
#include "repository/active_set.h"

#include "repository/packed_uuid.h"

namespace skerro::repository {

void ActiveSet::AddUser(const std::string& user) {
    const std::optional<PackedUuid> uuid = PackUuid(user);
    std::unique_lock guard(lock_);
    if (uuid) {
        uuids_.insert(*uuid);
    } else if (others_.emplace(user).second) {
        // Counted only on a real insertion, so a user added twice does not inflate the total.
        otherBytes_ += user.size();
    }
}

void ActiveSet::RemoveUser(const std::string& user) {
    const std::optional<PackedUuid> uuid = PackUuid(user);
    std::unique_lock guard(lock_);
    if (uuid) {
        uuids_.erase(*uuid);
    } else if (others_.erase(user) > 0) {
        otherBytes_ -= user.size();
    }
}

bool ActiveSet::HasUser(const std::string& user) const {
    const std::optional<PackedUuid> uuid = PackUuid(user);
    std::shared_lock guard(lock_);
    return uuid ? uuids_.contains(*uuid) : others_.contains(user);
}

std::size_t ActiveSet::CountUsers() const {
    std::shared_lock guard(lock_);
    return uuids_.size() + others_.size();
}

TextSnapshot ActiveSet::GetUsers() const {
    std::shared_lock guard(lock_);
    TextSnapshot copy;
    // Two packed users and one other of 5 bytes reserve 3 entries and 2 * kUuidLength + 5 bytes.
    copy.Reserve(uuids_.size() + others_.size(), uuids_.size() * kUuidLength + otherBytes_);
    for (const PackedUuid& uuid : uuids_) {
        copy.Add(UnpackUuid(uuid).View());
    }
    for (const std::string& user : others_) copy.Add(user);
    return copy;
}

}  // namespace skerro::repository
