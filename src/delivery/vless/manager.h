#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/start_failure.h"
#include "delivery/vless/accounting/accounting.h"
#include "delivery/vless/accounting/reset/charger.h"
#include "delivery/vless/catch_up/catch_up.h"
#include "delivery/vless/changes/user_changes.h"
#include "delivery/vless/config.h"
#include "delivery/vless/monitor.h"
#include "delivery/vless/proxy/proxy_api.h"
#include "logger/logger.h"
#include "repository/interfaces.h"

namespace skerro::delivery::vless {

// What a Manager may be given besides its parts.
struct ManagerOptions {
    std::shared_ptr<Monitor> monitor{};  // null: nothing is told
    // Reset counters: null keeps usage in memory. Cumulative counters: what an earlier run with
    // reset left in it is charged before the first cycle.
    std::shared_ptr<journal::UsageJournal> journal{};
    Charger::Options charging{};  // reset counters
};

// The daemon's link to the proxy's management API, over one channel: the users' changes
// (UserChanges), the accounting (Accounting, over the counter reading that config->Counters
// names), and the catch-up after a peer was lost (CatchUp). Safe for use from several threads.
class Manager {
public:
    using Clock = std::chrono::steady_clock;

    Manager(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
            std::shared_ptr<repository::Repository> repo, std::chrono::nanoseconds cycle,
            std::unique_ptr<ProxyApi> proxy, ManagerOptions options = {});
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // UserChanges::Start for an event: while a reconciliation is asked for or runs, the event's
    // change wins over it for this user.
    void StartEventChange(Change change, const std::string& uuid, ProxyApi::AlterDone done) {
        catchUp_.EventChanged(uuid);
        changes_.Start(change, uuid, std::move(done));
    }
    // UserChanges::Make: the change, waiting for the outcome.
    [[nodiscard]] Status AddUser(const std::string& uuid) {
        return changes_.Make(Change::kAdd, uuid);
    }
    [[nodiscard]] Status RemoveUser(const std::string& uuid) {
        return changes_.Make(Change::kRemove, uuid);
    }
    // UserChanges::AddAll: the users whose calls were passed over.
    std::vector<std::string> AddUsers(std::span<const std::string> uuids,
                                      UserChanges::AddReport report) {
        return changes_.AddAll(uuids, std::move(report));
    }

    // The stored users, for the start (CatchUp::ListStoredUsers).
    StoredUsers ListStoredUsers() { return catchUp_.ListStoredUsers(); }
    // CatchUp::Reconcile, for the event listener once it is subscribed again.
    void Reconcile() { catchUp_.Reconcile(); }
    // CatchUp::FollowProxy. Call once, after the stored users are registered.
    void WatchProxy() { catchUp_.FollowProxy(*proxy_); }

    // What the counter reading must know of the store before it reads (Accounting::Prepare),
    // on the caller's thread: for the start, before CollectBandwidth.
    void PrepareCounters() { accounting_.Prepare(); }
    // Starts the accounting loop on its own thread (Accounting::Start).
    void CollectBandwidth() { accounting_.Start(); }
    // One accounting pass on the caller's thread (Accounting::RunCycle).
    void RunCycle() { accounting_.RunCycle(); }
    // Ends the accounting (Accounting::Stop) and the catch-up.
    void Stop(Clock::time_point deadline) {
        catchUp_.Stop();
        accounting_.Stop(deadline);
    }
    // Accounting::Abandon, for an exit, and the end of the catch-up.
    void Abandon() {
        catchUp_.Stop();
        accounting_.Abandon();
    }

    std::chrono::nanoseconds Cycle() const { return accounting_.Period(); }

private:
    // The counter reading that config->Counters names.
    std::unique_ptr<CounterReading> reading(const std::shared_ptr<const Config>& config,
                                            const std::shared_ptr<logger::Logger>& logger,
                                            const std::shared_ptr<repository::VLess>& users,
                                            ManagerOptions& options);

    std::shared_ptr<Monitor> monitor_;
    std::unique_ptr<ProxyApi> proxy_;  // the statistics and handler services on one channel
    UserChanges changes_;
    Accounting accounting_;
    CatchUp catchUp_;
};

// Makes the Manager: the proxy's API over a cleartext channel to config->Endpoint that connects
// in the background, and the accounting period parsed from `cycle`. Fails with the fatal line of
// a channel that cannot be made ("failed to dial xray api"), a period that does not parse or is
// not positive ("failed to parse cycle interval"), or counter settings it cannot work with
// ("failed to set up counters").
StartResult<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const Config> config,
                                                 std::shared_ptr<logger::Logger> logger,
                                                 std::shared_ptr<repository::Repository> repo,
                                                 const std::string& cycle,
                                                 ManagerOptions options = {});

}  // namespace skerro::delivery::vless
