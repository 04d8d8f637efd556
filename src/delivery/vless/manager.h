#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/error.h"
#include "delivery/vless/charger.h"
#include "delivery/vless/config.h"
#include "delivery/vless/ledger.h"
#include "delivery/vless/monitor.h"
#include "delivery/vless/proxy_api.h"
#include "delivery/vless/user_locks.h"
#include "journal/usage_journal.h"
#include "logger/logger.h"
#include "repository/interfaces.h"

namespace skerro::delivery::vless {

class Ticker;

// What a Manager may be given besides its parts.
struct ManagerOptions {
    std::shared_ptr<Monitor> monitor{};                // null: nothing is told
    std::shared_ptr<journal::UsageJournal> journal{};  // null: usage read lives in memory
    Charger::Options charging{};
};

// The daemon's link to the proxy's management API: adds users to and removes them from the
// configured inbound, keeping the active set in step, and runs the accounting loop. Safe for use
// from several threads; changes to one user are serialised, so the active set and the inbound
// follow the order in which the changes were asked for.
class Manager {
public:
    using Clock = std::chrono::steady_clock;
    // The outcome of one user's add, for AddUsers.
    using AddReport = std::function<void(const std::string& uuid, const Status& added)>;

    // At most this many users have proxy calls in flight at once. The proxy is on the same
    // host: more in flight only queue there, and each call holds some 40 KB meanwhile.
    static constexpr std::size_t kProxyWindow = 64;
    // How long the accounting and the proxy's returns wait for a user's lock, which a call to
    // the proxy holds while it is in flight: one that has not returned by then is taken as hung,
    // and the user is passed over.
    static constexpr std::chrono::seconds kHeldCallPatience{2};

    Manager(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
            std::shared_ptr<repository::Repository> repo, std::chrono::nanoseconds cycle,
            std::unique_ptr<ProxyApi> proxy, ManagerOptions options = {});
    ~Manager();

    // An add puts the user into the active set, then into the inbound: the set keeps the user
    // even when the call fails, so the accounting loop tries again. A removal takes the user out
    // of the active set, then out of the inbound. Changes to one user are made in the order they
    // are started, each after the call of the one before has returned; `done` is given the
    // call's outcome, from any thread. Never waits for another call.
    void StartUserChange(bool add, const std::string& uuid, ProxyApi::AlterDone done);
    // StartUserChange for an event: while a reconciliation is asked for or runs, the event's
    // change wins over it for this user.
    void StartEventChange(bool add, const std::string& uuid, ProxyApi::AlterDone done);
    // StartUserChange, waiting for the outcome.
    [[nodiscard]] Status AddUser(const std::string& uuid);
    [[nodiscard]] Status RemoveUser(const std::string& uuid);
    // AddUser for every one of `uuids`, with many calls in flight at once; `report` is given
    // each outcome, from any thread, as it comes. Returns when all are done.
    void AddUsers(std::span<const std::string> uuids, const AddReport& report);

    // Brings the active set and the inbound to what a start would make of the stored users, in
    // the background, as soon as the work asked for before is done: stored users that are not
    // active are added, active users that are no longer stored are removed. For the event
    // listener once it is subscribed again, since the store keeps no message for a subscriber
    // that was away. Events whose changes are started from this call on win for their users.
    void Reconcile();

    // Follows the connection to the proxy from now on: a loss is logged once, and when the
    // connection is made again every user of the active set is added again, many calls in flight
    // at once, since a restarted proxy comes back with an empty inbound. Call once, after the
    // stored users are registered.
    void WatchProxy();

    // The accounting loop. First, usage that an earlier run kept in the journal and never sent
    // is charged. Then one RunCycle per period, the first one period after the call, until
    // Stop; then one more try for what is carried and for the batches sent with no answer, and
    // it returns.
    void CollectBandwidth();
    // One accounting pass over a copy of the active set: adds each user to the inbound again,
    // reads and resets its two traffic counters, charges the traffic to its quota, and removes a
    // user whose daily quota is used up. Returns when every charge of the pass has an outcome.
    void RunCycle();
    // Ends the accounting: no counter is read any more, and the charges of usage already read
    // (carried usage included) are let reach the store until `deadline`. What has not settled
    // by then is kept (see Abandon). Call once.
    void Stop(Clock::time_point deadline);
    // Ends the accounting at once, for an exit: no counter is read any more (the reads in
    // flight are let land, briefly), no charge is sent any more, and what was read and not
    // settled is kept for the next start in the journal; what the journal does not hold, all of
    // it without one, is logged at error level, user by user, as "unsettled usage".
    void Abandon();

    const repository::Repository& Repo() const { return *repo_; }
    // What the delivery tells as it works.
    Monitor& Monitoring() const { return *monitor_; }
    std::chrono::nanoseconds Cycle() const { return cycle_; }

private:
    struct Pass;
    struct Visit;

    // Outcomes of one reconciliation.
    struct Reconciled;

    // Changes the active set and starts the call to the inbound; `hold` is released when the
    // call returns, before `done` is given its outcome.
    void changeHeld(bool add, const std::string& uuid, UserLocks::Hold hold,
                    ProxyApi::AlterDone done);
    void visit(const std::shared_ptr<Pass>& pass, std::string uuid);
    void readCounter(const std::shared_ptr<Pass>& pass, const std::shared_ptr<Visit>& visit,
                     bool uplink);
    // Enters one counter's value read for the visit in the ledger.
    void enterRead(Visit& visit, std::int64_t value);
    void finishVisit(const std::shared_ptr<Pass>& pass, Visit& visit);
    // Names what the journal holds of an earlier run that cannot be resolved, and sends again
    // the batches it sent with no answer.
    void takeOverJournal();
    // Removes a user whose daily quota is used up, unless it has left the active set meanwhile,
    // once the user's calls in flight have returned.
    void removeUsedUp(const std::string& uuid);
    void removalDone();
    // Waits for the next tick; false once the accounting is stopping.
    bool waitForTick(Ticker& ticker);
    void chargeCarriedBefore(std::uint64_t cycle);
    void proxyConnection(ProxyApi::Connection change);
    // Carries out the returns of the proxy and the reconciliations asked for, one at a time, on
    // the catch-up thread, until the Manager ends.
    void catchUp();
    // Adds again each user still active once its lock is held; how many the proxy took.
    std::size_t addActiveAgain();
    // Reconciliation `asked`; false when the stored users cannot be listed.
    bool reconcileWithStore(std::uint64_t asked);
    // Brings one user to `stored`, unless an event changed it since reconciliation `asked` was
    // asked for.
    void reconcileUser(bool stored, const std::string& uuid, std::uint64_t asked,
                       UserLocks::Hold hold, const std::shared_ptr<Reconciled>& outcome);
    // Whether an event changed the user since reconciliation `asked` was asked for.
    bool changedByEvent(const std::string& uuid, std::uint64_t asked);

    std::shared_ptr<const Config> config_;
    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::Repository> repo_;
    std::chrono::nanoseconds cycle_;
    std::shared_ptr<Monitor> monitor_;
    // The proxy's returns, asked for by the connection watcher, and the reconciliations, asked
    // for by the event listener, carried out on the catch-up thread. Before proxy_, whose
    // watcher uses them until it ends.
    std::mutex catchUpLock_;
    std::condition_variable catchUpAsked_;
    bool restorePending_ = false;
    bool reconcilePending_ = false;
    bool catchUpEnding_ = false;
    // From a reconciliation's asking to its end: the users whose changes events started since,
    // each with the number of the reconciliation last asked for when its latest event came.
    bool reconciling_ = false;
    std::uint64_t reconcileAsked_ = 0;
    std::unordered_map<std::string, std::uint64_t> changedByEvents_;
    std::unique_ptr<ProxyApi> proxy_;  // the statistics and handler services on one channel
    UserLocks userLocks_;
    Ledger ledger_;
    Charger charger_;

    std::atomic<bool> stopping_ = false;
    std::mutex stopLock_;
    std::condition_variable stopChanged_;
    bool accountingDone_ = false;
    std::size_t visiting_ = 0;  // users of the cycle with proxy calls in flight
    std::size_t removing_ = 0;  // quota removals asked for and not done
    std::thread catchUp_;
};

// The log message of a failed add (`add`) or removal of a user.
inline const char* ChangeFailure(bool add) {
    return add ? "failed to add user" : "failed to remove user";
}

// Makes the Manager: the proxy's API over a cleartext channel to config->Endpoint that connects
// in the background, and the accounting period parsed from `cycle`. A channel that cannot be
// made or a period that does not parse or is not positive is logged at fatal level.
std::shared_ptr<Manager> NewManager(std::shared_ptr<const Config> config,
                                    std::shared_ptr<logger::Logger> logger,
                                    std::shared_ptr<repository::Repository> repo,
                                    const std::string& cycle, ManagerOptions options = {});

}  // namespace skerro::delivery::vless
