#include "delivery/vless/user_locks.h"

namespace skerro::delivery::vless {

UserLocks::Guard::Guard(UserLocks& locks, const std::string& user) : locks_(locks) {
    {
        std::lock_guard map(locks_.mapLock_);
        // Elements of an unordered_map keep their address until erased, rehashing or not.
        node_ = &*locks_.entries_.try_emplace(user).first;
        ++node_->second.holders;
    }
    node_->second.mutex.lock();
}

UserLocks::Guard::~Guard() {
    node_->second.mutex.unlock();
    std::lock_guard map(locks_.mapLock_);
    if (--node_->second.holders == 0) locks_.entries_.erase(locks_.entries_.find(node_->first));
}

}  // namespace skerro::delivery::vless
