/*
 * Runs each removal under the user's lock and counts it in pending_ from request to outcome,
 * whichever way it ends, so that WaitDone can wait for the count to reach zero.
 */
#include "delivery/vless/accounting/quota_removals.h"

namespace skerro::delivery::vless {

void QuotaRemovals::Remove(const std::string& uuid) {
    {
        // The count rises before Run, so a WaitDone that follows sees this removal. The guard ends
        // first because done() takes lock_ too and would deadlock if reached from within Run.
        std::lock_guard guard(lock_);
        ++pending_;
    }
    changes_.Locks().Run(uuid, [this, uuid](UserLocks::Hold hold) {
        if (!users_->HasUser(uuid)) return done();
        logger_->Debug("bandwidth allotted limit reached, removing user...",
                       logger::Text("uuid", uuid));
        monitor_.QuotaRemoval();
        changes_.StartHeld(
            Change::kRemove, uuid, std::move(hold), [this, uuid](const Status& removed) {
                if (!removed) {
                    logger_->Debug("failed to remove user", logger::Err(removed.error()),
                                   logger::Text("uuid", uuid));
                }
                done();
            });
    });
}

void QuotaRemovals::WaitDone(std::chrono::nanoseconds patience) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, patience, [this] { return pending_ == 0; });
}

void QuotaRemovals::done() {
    std::lock_guard guard(lock_);
    if (--pending_ == 0) changed_.notify_all();
}

}  // namespace skerro::delivery::vless
