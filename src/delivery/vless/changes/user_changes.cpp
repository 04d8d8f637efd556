#include "delivery/vless/changes/user_changes.h"

#include <memory>
#include <mutex>
#include <set>

#include "delivery/vless/changes/window.h"
#include "delivery/vless/proxy/requests.h"
#include "delivery/vless/proxy/wait_for.h"

namespace skerro::delivery::vless {

void UserChanges::Start(Change change, const std::string& uuid, ProxyApi::AlterDone done) {
    locks_.Run(uuid, [this, change, uuid, done = std::move(done)](UserLocks::Hold hold) {
        StartHeld(change, uuid, std::move(hold), done);
    });
}

void UserChanges::StartHeld(Change change, const std::string& uuid, UserLocks::Hold hold,
                            ProxyApi::AlterDone done) {
    xray::app::proxyman::command::AlterInboundRequest request;
    if (change == Change::kAdd) {
        users_->AddUser(uuid);
        BuildAddUser(uuid, *config_, request);
    } else {
        users_->RemoveUser(uuid);
        BuildRemoveUser(uuid, *config_, request);
    }
    if (change == Change::kRemove) noteRemoved(uuid);
    auto held = std::make_shared<UserLocks::Hold>(std::move(hold));
    // The hold goes before the outcome is told: whoever waits for the outcome may end the
    // changes, locks and all, as soon as it is told.
    proxy_.StartAlterInbound(std::move(request), [this, change, uuid, held,
                                                  done = std::move(done)](Status outcome) {
        if (change == Change::kAdd) NoteAdd(uuid, outcome);
        held->Release();
        done(std::move(outcome));
    });
}

void UserChanges::NoteAdd(const std::string& uuid, const Status& added) {
    const bool taken = added || added.error().code == ErrorCode::kAlreadyExists;
    std::lock_guard guard(awaitingLock_);
    if (taken) {
        awaiting_.erase(uuid);
    } else {
        awaiting_.insert(uuid);
    }
}

void UserChanges::noteRemoved(const std::string& uuid) {
    std::lock_guard guard(awaitingLock_);
    awaiting_.erase(uuid);
}

std::vector<std::string> UserChanges::AwaitingAdd() const {
    std::lock_guard guard(awaitingLock_);
    return {awaiting_.begin(), awaiting_.end()};
}

std::size_t UserChanges::CountAwaitingAdd() const {
    std::lock_guard guard(awaitingLock_);
    return awaiting_.size();
}

Status UserChanges::Make(Change change, const std::string& uuid) {
    return WaitFor<Status>([&](ProxyApi::AlterDone done) { Start(change, uuid, done); });
}

std::vector<std::string> UserChanges::AddAll(std::span<const std::string> uuids, AddReport report) {
    // Outlives the return when a call was passed over: that call reports here once it returns.
    struct Adding {
        Window window{kProxyWindow};
        AddReport report;
        std::mutex lock;
        std::set<std::string> out;  // under lock; at most a window's worth, hung calls aside
    };
    auto adding = std::make_shared<Adding>();
    adding->report = std::move(report);
    for (const std::string& uuid : uuids) {
        // Calls that hang fill no window: the users after them are added all the same.
        adding->window.EnterPassingHung(kHeldCallPatience);
        {
            std::lock_guard guard(adding->lock);
            adding->out.insert(uuid);
        }
        Start(Change::kAdd, uuid, [adding, uuid](Status added) {
            {
                std::lock_guard guard(adding->lock);
                adding->out.erase(uuid);
            }
            adding->report(uuid, added);
            adding->window.Leave();
        });
    }
    if (adding->window.WaitEmptyWhileMoving(kHeldCallPatience) == 0) return {};
    std::lock_guard guard(adding->lock);
    return {adding->out.begin(), adding->out.end()};
}

}  // namespace skerro::delivery::vless
