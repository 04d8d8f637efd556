#pragma once

#include <memory>

#include "repository/active_set.h"
#include "repository/interfaces.h"
#include "storage/client.h"

namespace skerro::repository {

// Trojan users: the hash "trojan_users" from Trojan hash to user key, the shared quota
// counters, and the active set of hashes.
class TrojanRepository final : public Trojan {
public:
    explicit TrojanRepository(std::shared_ptr<storage::Client> client)
        : client_(std::move(client)) {}

    void AddUser(const std::string& hash) override { users_.AddUser(hash); }
    UserList GetAllUsers() override;
    std::string GetKeyByHash(const std::string& hash) override;
    TextSnapshot GetUsers() const override { return users_.GetUsers(); }
    void RemoveUser(const std::string& hash) override { users_.RemoveUser(hash); }
    Charge UpdateBandwidth(const std::string& id, const std::string& key, double usage) override;

private:
    ActiveSet users_;
    std::shared_ptr<storage::Client> client_;
};

}  // namespace skerro::repository
