#pragma once

#include <memory>

#include "repository/interfaces.h"
#include "storage/client.h"

namespace skerro::repository {

// WireGuard peers: the hash "wg_users" from public key to user key, and the shared quota
// counters.
class WireguardRepository final : public Wireguard {
public:
    explicit WireguardRepository(std::shared_ptr<storage::Client> client)
        : client_(std::move(client)) {}

    std::string GetKeyByPublic(const std::string& publicKey) override;
    // Every peer, each with its daily quota read one after another; a failed read leaves the
    // peer listed with quota 0.
    UserList GetPeers() override;
    Charge UpdateBandwidth(const std::string& id, const std::string& key, double usage) override;

private:
    std::shared_ptr<storage::Client> client_;
};

}  // namespace skerro::repository
