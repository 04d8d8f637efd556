/*
 * Locks users by name through a map whose entries count holders and waiters: Lock creates or joins
 * an entry, and the Hold it returns leads back to release, which erases the entry with its last
 * holder.
 */
#include "delivery/vless/user_locks.h"

#include <utility>

namespace skerro::delivery::vless {

UserLocks::Hold::Hold(Hold&& other) noexcept
    : locks_(std::exchange(other.locks_, nullptr)), node_(std::exchange(other.node_, nullptr)) {}

UserLocks::Hold& UserLocks::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Release();
        locks_ = std::exchange(other.locks_, nullptr);
        node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
}

void UserLocks::Hold::Release() {
    if (locks_ == nullptr) return;
    std::exchange(locks_, nullptr)->release(std::exchange(node_, nullptr));
}

UserLocks::Hold UserLocks::Lock(const std::string& user) {
    std::unique_lock guard(lock_);
    // Elements of an unordered_map keep their address until erased, rehashing or not.
    Node* node = &*entries_.try_emplace(user).first;
    // Counted before waiting, so that the current holder's release cannot erase the node this
    // thread waits on.
    ++node->second.holders;
    released_.wait(guard, [node] { return !node->second.held; });
    node->second.held = true;
    return Hold(this, node);
}

void UserLocks::release(Node* node) {
    {
        std::lock_guard guard(lock_);
        node->second.held = false;
        if (--node->second.holders == 0) entries_.erase(entries_.find(node->first));
    }
    // One condition variable serves all users: notify_one might wake a waiter for another user.
    released_.notify_all();
}

}  // namespace skerro::delivery::vless
