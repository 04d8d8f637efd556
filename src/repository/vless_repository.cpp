#include "repository/vless_repository.h"

#include "repository/quota.h"
#include "repository/quote.h"
#include "repository/store_keys.h"
#include "repository/user_key.h"

namespace skerro::repository {

UserList VLessRepository::GetAllUsers() {
    auto members = storage::ReplyStrings(client_->Do({"SMEMBERS", keys::kVLessUsers}));
    if (!members) return UserList{{}, std::move(members).error()};
    UserList list;
    list.users.reserve(members->size());
    std::string skipped;
    for (const std::string& member : *members) {
        auto uuid = UUIDOf(member);
        if (!uuid) {
            skipped += skipped.empty() ? "" : ", ";
            skipped += Quote(member);
            continue;
        }
        list.users.push_back(UserWithUUID(std::move(*uuid)));
    }
    if (!skipped.empty()) {
        list.error = Error("skipped members of " + std::string(keys::kVLessUsers) +
                           " shorter than 20 characters: " + skipped);
    }
    return list;
}

std::string VLessRepository::GetKeyByUUID(std::string_view uuid) const { return UserKeyOf(uuid); }

Result<std::string> VLessRepository::GetUUIDByKey(std::string_view key) const {
    return UUIDOf(key);
}

Charge VLessRepository::UpdateBandwidth(const std::string& id, const std::string& key,
                                        double usage) {
    const UsageCharge charge{.id = id, .key = key, .usage = usage};
    return std::move(UpdateBandwidths({&charge, 1}).front());
}

std::vector<Charge> VLessRepository::UpdateBandwidths(std::span<const UsageCharge> charges) {
    return ChargeUsages(*client_, charges, UserWithUUID);
}

}  // namespace skerro::repository
