/*
 * Reads the stored Trojan users and charges traffic to their keys. A listing keeps only the hash
 * of each pair, so a user key is fetched by a separate HGET when it is needed.
 */
#include "repository/trojan_repository.h"

#include "repository/quota.h"
#include "repository/store_keys.h"
#include "repository/user_key.h"

namespace skerro::repository {

UserList TrojanRepository::GetAllUsers() {
    auto pairs = storage::ReplyPairs(client_->Do({"HGETALL", keys::kTrojanUsers}));
    if (!pairs) return UserList{{}, std::move(pairs).error(), false};
    UserList list;
    list.users.reserve(pairs->size());
    for (auto& [hash, key] : *pairs) list.users.push_back(UserWithHash(std::move(hash)));
    return list;
}

std::string TrojanRepository::GetKeyByHash(const std::string& hash) {
    // A failed read also gives the empty string; the error is dropped here.
    return storage::ReplyText(client_->Do({"HGET", keys::kTrojanUsers, hash})).value_or("");
}

Charge TrojanRepository::UpdateBandwidth(const std::string& id, const std::string& key,
                                         double usage) {
    const UsageCharge charge{.id = id, .key = key, .usage = usage};
    // One charge goes in, so front() is its outcome.
    return std::move(ChargeUsages(*client_, {&charge, 1}, UserWithHash).front());
}

}  // namespace skerro::repository
