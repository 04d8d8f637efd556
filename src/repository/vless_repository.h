#pragma once

#include <atomic>
#include <memory>

#include "repository/active_set.h"
#include "repository/interfaces.h"
#include "storage/client.h"

namespace skerro::repository {

// VLESS users: the set "vless_users" of user keys, the shared quota counters, and the active set
// of dashed UUIDs.
class VLessRepository final : public VLess {
public:
    explicit VLessRepository(std::shared_ptr<storage::Client> client)
        : client_(std::move(client)) {}

    void AddUser(const std::string& uuid) override { users_.AddUser(uuid); }
    // Members shorter than 20 characters are left out of the list and named in its error.
    UserList GetAllUsers() override;
    // HMGET in batches, written together on one connection.
    Result<std::vector<std::optional<double>>> GetDailyQuotas(
        std::span<const std::string> keys) override;
    std::string GetKeyByUUID(std::string_view uuid) const override;
    Result<std::string> GetUUIDByKey(std::string_view key) const override;
    TextSnapshot GetUsers() const override { return users_.GetUsers(); }
    std::size_t CountUsers() const override { return users_.CountUsers(); }
    void RemoveUser(const std::string& uuid) override { users_.RemoveUser(uuid); }
    Charge UpdateBandwidth(const std::string& id, const std::string& key, double usage) override;
    // Runs the charge script; once the store has refused it, charges as UpdateBandwidth does.
    BatchCharge ChargeBatch(std::string_view batch, std::span<const UsageCharge> charges,
                            Sending sending) override;
    CounterBatch ChargeCounters(std::string_view node, const NodeReading& reading,
                                std::span<const CounterCharge> charges) override;
    Result<NodeHold> HoldNode(std::string_view node, std::string_view instance,
                              std::chrono::milliseconds lease,
                              std::string_view replacing) override;
    Status ReleaseNode(std::string_view node, std::string_view instance) override;
    Result<std::optional<KeptValues>> FindKeptValues(std::string_view node,
                                                     const ProxyRunId& run) override;
    Status ForgetNode(std::string_view node) override;
    bool HasUser(const std::string& uuid) const override { return users_.HasUser(uuid); }

private:
    ActiveSet users_;
    std::shared_ptr<storage::Client> client_;
    std::atomic<bool> scriptsRefused_ = false;
};

}  // namespace skerro::repository
