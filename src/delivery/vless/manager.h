#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "delivery/vless/carried_usage.h"
#include "delivery/vless/config.h"
#include "delivery/vless/proxy_api.h"
#include "delivery/vless/user_locks.h"
#include "logger/logger.h"
#include "repository/interfaces.h"

namespace skerro::delivery::vless {

// The daemon's link to the proxy's management API: adds users to and removes them from the
// configured inbound, keeping the active set in step, and runs the accounting loop. Safe for use
// from several threads; changes to one user are serialised, so the active set and the inbound
// follow the order in which the changes were asked for.
class Manager {
public:
    Manager(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
            std::shared_ptr<repository::Repository> repo, std::chrono::nanoseconds cycle,
            std::unique_ptr<ProxyApi> proxy);

    // Puts the user into the active set, then into the inbound; the error of the call, if any.
    // The set keeps the user even when the call fails, so the accounting loop tries again.
    [[nodiscard]] Status AddUser(const std::string& uuid);
    // Takes the user out of the active set, then out of the inbound.
    [[nodiscard]] Status RemoveUser(const std::string& uuid);

    // The accounting loop: one RunCycle per period, the first one period after the call.
    // Never returns.
    [[noreturn]] void CollectBandwidth();
    // One accounting pass over a copy of the active set: adds each user to the inbound again,
    // reads and resets its two traffic counters, charges the traffic to its quota, and removes a
    // user whose daily quota is used up.
    void RunCycle();

    const repository::Repository& Repo() const { return *repo_; }

private:
    // Adds the user to the inbound again if it is still active; false when it has left.
    bool addAgainIfActive(const std::string& uuid);
    Status alterInbound(const std::string& uuid, bool add);
    // A counter's value, reset as it is read; 0 when it cannot be read.
    std::int64_t takeCounter(const std::string& name);
    // Charges `usage`; when the user is still active and its daily quota is used up, removes it.
    void charge(const std::string& uuid, const std::string& key, double usage, bool active);

    std::shared_ptr<const Config> config_;
    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::Repository> repo_;
    std::chrono::nanoseconds cycle_;
    std::unique_ptr<ProxyApi> proxy_;  // the statistics and handler services on one channel
    UserLocks userLocks_;
    CarriedUsage carried_;  // the accounting loop's alone
};

// Makes the Manager: the proxy's API over a cleartext channel to config->Endpoint that connects
// in the background, and the accounting period parsed from `cycle`. A channel that cannot be
// made or a period that does not parse or is not positive is logged at fatal level.
std::shared_ptr<Manager> NewManager(std::shared_ptr<const Config> config,
                                    std::shared_ptr<logger::Logger> logger,
                                    std::shared_ptr<repository::Repository> repo,
                                    const std::string& cycle);

}  // namespace skerro::delivery::vless
