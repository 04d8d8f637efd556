#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "delivery/vless/changes/change.h"
#include "delivery/vless/changes/user_locks.h"
#include "delivery/vless/config.h"
#include "delivery/vless/proxy/proxy_api.h"
#include "repository/active_users.h"

namespace skerro::delivery::vless {

// The changes of the active set, each carried into the proxy's inbound. An add puts the user into
// the active set, then into the inbound: the set keeps the user even when the call fails, so the
// accounting tries again. A removal takes the user out of the set, then out of the inbound.
// Changes to one user are made in the order they are started, each after the call of the one
// before has returned (UserLocks), so the set and the inbound follow that order; other users'
// changes go on meanwhile. Safe for use from several threads.
class UserChanges {
public:
    // The outcome of one user's add, for AddAll.
    using AddReport = std::function<void(const std::string& uuid, const Status& added)>;

    // At most this many users have proxy calls in flight at once. The proxy is on the same
    // host: more in flight only queue there, and each call holds some 40 KB meanwhile.
    static constexpr std::size_t kProxyWindow = 64;
    // How long work that visits many users waits for a user's lock, which a call to the proxy
    // holds while it is in flight: one that has not returned by then is taken as hung, and the
    // user is passed over.
    static constexpr std::chrono::seconds kHeldCallPatience{2};

    UserChanges(std::shared_ptr<const Config> config, std::shared_ptr<repository::ActiveUsers> users,
                ProxyApi& proxy)
        : config_(std::move(config)), users_(std::move(users)), proxy_(proxy) {}

    // Starts the change once the user's changes started before it are done; `done` is given the
    // call's outcome, from any thread. Never waits for another call.
    void Start(Change change, const std::string& uuid, ProxyApi::AlterDone done);
    // Makes the change with the user's lock already held; `hold` is released when the call
    // returns, before `done` is given its outcome.
    void StartHeld(Change change, const std::string& uuid, UserLocks::Hold hold,
                   ProxyApi::AlterDone done);
    // Start, waiting for the outcome.
    [[nodiscard]] Status Make(Change change, const std::string& uuid);
    // Adds every one of `uuids`, with many calls in flight at once; `report` is given each
    // outcome, from any thread, as it comes. Returns once every call has returned, or once none
    // has returned for kHeldCallPatience: then with the users whose calls are still out, in
    // order. They are in the active set already, and `report` is given their outcomes when
    // their calls return.
    std::vector<std::string> AddAll(std::span<const std::string> uuids, AddReport report);

    // The users' locks, for work that must hold a user while its own calls are in flight.
    UserLocks& Locks() { return locks_; }

    // Users whose last add the proxy did not take, for another reason than holding the user
    // already (a refusal, a proxy away), and that no removal has taken out since: each cycle adds
    // them again until it does. In no order.
    std::vector<std::string> AwaitingAdd() const;
    std::size_t CountAwaitingAdd() const;
    // The outcome of an add sent without StartHeld (a cycle's own), for AwaitingAdd.
    void NoteAdd(const std::string& uuid, const Status& added);

private:
    void noteRemoved(const std::string& uuid);

    std::shared_ptr<const Config> config_;
    std::shared_ptr<repository::ActiveUsers> users_;
    ProxyApi& proxy_;
    UserLocks locks_;
    mutable std::mutex awaitingLock_;
    std::unordered_set<std::string> awaiting_;  // under awaitingLock_
};

}  // namespace skerro::delivery::vless
