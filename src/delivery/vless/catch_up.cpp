// The Manager's catch-up thread, which brings the inbound back in step after the daemon lost
// sight of a peer: after a proxy restart every active user is added again (see
// proxy_restarts.cpp), and after the event subscription was lost the active set and the inbound
// are reconciled with the stored users, since the store keeps no message for a subscriber that
// was away. Events keep their order and win: each user's change is queued behind its changes in
// flight, and a reconciliation leaves alone every user that an event changed since it was asked.

#include <atomic>
#include <unordered_set>

#include "delivery/vless/manager.h"
#include "delivery/vless/window.h"

namespace skerro::delivery::vless {
namespace {

// How long a reconciliation waits before it lists the stored users again after a failure.
constexpr auto kListingRetry = std::chrono::seconds(1);

}  // namespace

struct Manager::Reconciled {
    Window window{kProxyWindow};
    std::atomic<std::size_t> added = 0;
    std::atomic<std::size_t> removed = 0;
};

void Manager::Reconcile() {
    std::lock_guard guard(catchUpLock_);
    reconciling_ = true;
    reconcilePending_ = true;
    ++reconcileAsked_;
    catchUpAsked_.notify_all();
}

void Manager::catchUp() {
    std::unique_lock guard(catchUpLock_);
    while (true) {
        catchUpAsked_.wait(
            guard, [this] { return restorePending_ || reconcilePending_ || catchUpEnding_; });
        if (catchUpEnding_) return;
        // What is asked while this is carried out waits for one more turn.
        const bool restore = std::exchange(restorePending_, false);
        const bool reconcile = std::exchange(reconcilePending_, false);
        const std::uint64_t asked = reconcileAsked_;
        guard.unlock();
        if (restore && !stopping_) {
            const std::size_t added = addActiveAgain();
            logger_->Info("proxy api connection back",
                          logger::Integer("users", static_cast<std::int64_t>(added)));
        }
        const bool reconciled = reconcile && !stopping_ && reconcileWithStore(asked);
        guard.lock();
        if (!reconcile || reconcilePending_) continue;
        if (reconciled || stopping_) {
            reconciling_ = false;
            changedByEvents_.clear();
            continue;
        }
        catchUpAsked_.wait_for(guard, kListingRetry, [this] { return catchUpEnding_; });
        reconcilePending_ = true;
    }
}

bool Manager::reconcileWithStore(std::uint64_t asked) {
    repository::UserList listed = repo_->VLess->GetAllUsers();
    if (listed.error) logger_->Error("failed to retrieve users", logger::Err(*listed.error));
    // Nothing listed for a store that could not be read would remove every user.
    if (!listed.read) return false;
    std::unordered_set<std::string> stored;
    stored.reserve(listed.users.size());
    for (domain::User& user : listed.users) stored.insert(std::move(user.UUID));
    listed.users = {};

    auto outcome = std::make_shared<Reconciled>();
    auto bring = [this, asked, &outcome](bool toStored, const std::string& uuid) {
        outcome->window.Enter();
        userLocks_.Run(uuid, [this, asked, toStored, uuid, outcome](UserLocks::Hold hold) {
            reconcileUser(toStored, uuid, asked, std::move(hold), outcome);
        });
    };
    for (const std::string& uuid : stored) {
        if (stopping_) break;
        if (!repo_->VLess->HasUser(uuid)) bring(true, uuid);
    }
    const repository::TextSnapshot active = repo_->VLess->GetUsers();
    for (std::string_view uuid : active) {
        if (stopping_) break;
        std::string user(uuid);
        if (!stored.contains(user)) bring(false, user);
    }
    // A user whose call hangs is brought in step once it returns, after the log line.
    outcome->window.WaitEmptyWhileMoving(kHeldCallPatience);
    logger_->Info("reconciled users with the store",
                  logger::Integer("added", static_cast<std::int64_t>(outcome->added.load())),
                  logger::Integer("removed", static_cast<std::int64_t>(outcome->removed.load())));
    return true;
}

void Manager::reconcileUser(bool stored, const std::string& uuid, std::uint64_t asked,
                            UserLocks::Hold hold, const std::shared_ptr<Reconciled>& outcome) {
    // The user may have changed while its turn came.
    if (changedByEvent(uuid, asked) || repo_->VLess->HasUser(uuid) == stored) {
        outcome->window.Leave();
        return;
    }
    changeHeld(stored, uuid, std::move(hold), [this, stored, uuid, outcome](const Status& done) {
        if (done) {
            (stored ? outcome->added : outcome->removed).fetch_add(1);
        } else {
            logger_->Debug(ChangeFailure(stored), logger::Text("uuid", uuid),
                           logger::Err(done.error()));
        }
        outcome->window.Leave();
    });
}

bool Manager::changedByEvent(const std::string& uuid, std::uint64_t asked) {
    std::lock_guard guard(catchUpLock_);
    const auto found = changedByEvents_.find(uuid);
    return found != changedByEvents_.end() && found->second >= asked;
}

}  // namespace skerro::delivery::vless
