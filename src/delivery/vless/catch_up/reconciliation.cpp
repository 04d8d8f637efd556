#include "delivery/vless/catch_up/reconciliation.h"

#include <atomic>
#include <unordered_set>
#include <vector>

#include "delivery/vless/changes/window.h"

namespace skerro::delivery::vless {

struct Reconciliation::Outcome {
    Window window{UserChanges::kProxyWindow};
    std::atomic<std::size_t> added = 0;
    std::atomic<std::size_t> removed = 0;
};

std::uint64_t Reconciliation::Ask() {
    std::lock_guard guard(lock_);
    reconciling_ = true;
    return ++asked_;
}

void Reconciliation::EventChanged(const std::string& uuid) {
    std::lock_guard guard(lock_);
    if (reconciling_) changedByEvents_[uuid] = asked_;
}

void Reconciliation::Done(std::uint64_t asked) {
    std::lock_guard guard(lock_);
    if (asked != asked_) return;
    reconciling_ = false;
    changedByEvents_.clear();
}

StoredUsers Reconciliation::List() {
    StoredUsers listed = ListStoredUsers(*listing_);
    if (listed.error) {
        trouble_.Failed(*listed.error, listed.read);
    } else {
        trouble_.Listed();
    }
    return listed;
}

bool Reconciliation::Run(std::uint64_t asked, const std::stop_token& stop) {
    StoredUsers listed = List();
    // Nothing listed for a store that could not be read would remove every user.
    if (!listed.read) return false;
    std::unordered_set<std::string> stored;
    stored.reserve(listed.users.size());
    std::vector<std::string> additions;
    for (StoredUser& user : listed.users) {
        if (!user.quotaUsedUp && !users_->HasUser(user.uuid)) additions.push_back(user.uuid);
        stored.insert(std::move(user.uuid));
    }
    listed.users = {};
    std::vector<std::string> removals;
    const repository::TextSnapshot active = users_->GetUsers();
    for (std::string_view uuid : active) {
        std::string user(uuid);
        // An event's change of the user wins; it counts for no removal here.
        if (!stored.contains(user) && !changedByEvent(user, asked)) {
            removals.push_back(std::move(user));
        }
    }
    // A store that comes back empty or all but (restarted without its data, a wrong database,
    // an empty replica) would take the service from everyone: such a listing waits until the
    // store lists the users again.
    if (removals.size() * 2 > active.size()) {
        trouble_.Held(stored.size(), active.size(), removals.size());
        return false;
    }
    trouble_.Applied();

    auto outcome = std::make_shared<Outcome>();
    auto start = [this, asked, &outcome](bool toStored, const std::string& uuid) {
        outcome->window.Enter();
        changes_.Locks().Run(uuid, [this, asked, toStored, uuid, outcome](UserLocks::Hold hold) {
            bring(toStored, uuid, asked, std::move(hold), outcome);
        });
    };
    for (const std::string& uuid : additions) {
        if (stop.stop_requested()) break;
        start(true, uuid);
    }
    for (const std::string& uuid : removals) {
        if (stop.stop_requested()) break;
        start(false, uuid);
    }
    // A user whose call hangs is brought in step once it returns, after the log line.
    outcome->window.WaitEmptyWhileMoving(UserChanges::kHeldCallPatience);
    logger_->Info("reconciled users with the store",
                  logger::Integer("added", static_cast<std::int64_t>(outcome->added.load())),
                  logger::Integer("removed", static_cast<std::int64_t>(outcome->removed.load())));
    return true;
}

void Reconciliation::bring(bool stored, const std::string& uuid, std::uint64_t asked,
                           UserLocks::Hold hold, const std::shared_ptr<Outcome>& outcome) {
    // The user may have changed while its turn came.
    if (changedByEvent(uuid, asked) || users_->HasUser(uuid) == stored) {
        outcome->window.Leave();
        return;
    }
    const Change change = stored ? Change::kAdd : Change::kRemove;
    changes_.StartHeld(
        change, uuid, std::move(hold), [this, change, uuid, outcome](const Status& done) {
            if (done) {
                (change == Change::kAdd ? outcome->added : outcome->removed).fetch_add(1);
            } else {
                logger_->Debug(ChangeFailure(change), logger::Text("uuid", uuid),
                               logger::Err(done.error()));
            }
            outcome->window.Leave();
        });
}

bool Reconciliation::changedByEvent(const std::string& uuid, std::uint64_t asked) {
    std::lock_guard guard(lock_);
    const auto found = changedByEvents_.find(uuid);
    return found != changedByEvents_.end() && found->second >= asked;
}

}  // namespace skerro::delivery::vless
