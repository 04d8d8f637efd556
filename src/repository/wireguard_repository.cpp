/*
 * Looks up, lists and charges WireGuard peers. Listing reads the whole hash first and then asks
 * for the quota of each peer by its user key, so its cost grows with the number of peers.
 */
#include "repository/wireguard_repository.h"

#include "repository/quota.h"
#include "repository/store_keys.h"
#include "repository/user_key.h"

namespace skerro::repository {

std::string WireguardRepository::GetKeyByPublic(const std::string& publicKey) {
    return storage::ReplyText(client_->Do({"HGET", keys::kWireguardUsers, publicKey})).value_or("");
}

UserList WireguardRepository::GetPeers() {
    auto pairs = storage::ReplyPairs(client_->Do({"HGETALL", keys::kWireguardUsers}));
    // Only a failure of this first read fails the listing.
    if (!pairs) return UserList{{}, std::move(pairs).error(), false};
    UserList list;
    list.users.reserve(pairs->size());
    for (auto& [publicKey, key] : *pairs) {
        // The public key is moved out of the pair, while the user key stays in place for the quota
        // read that follows.
        domain::User peer = UserWithPublicKey(std::move(publicKey));
        (void)ReadDailyQuota(*client_, key, peer);  // the peer is listed all the same
        list.users.push_back(std::move(peer));
    }
    return list;
}

Charge WireguardRepository::UpdateBandwidth(const std::string& id, const std::string& key,
                                            double usage) {
    const UsageCharge charge{.id = id, .key = key, .usage = usage};
    return std::move(ChargeUsages(*client_, {&charge, 1}, UserWithPublicKey).front());
}

}  // namespace skerro::repository
