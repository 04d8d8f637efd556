#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace skerro::repository {

// The users that the delivery has put into the proxy, in memory only. Safe for concurrent use:
// changes take the write lock, reads the read lock, and no lock outlives a call.
class ActiveSet {
public:
    void Add(const std::string& user) {
        std::unique_lock guard(lock_);
        users_.insert(user);
    }
    void Remove(const std::string& user) {
        std::unique_lock guard(lock_);
        users_.erase(user);
    }
    bool Contains(const std::string& user) const {
        std::shared_lock guard(lock_);
        return users_.contains(user);
    }
    std::size_t Size() const {
        std::shared_lock guard(lock_);
        return users_.size();
    }
    // A copy, which later changes leave as it is.
    std::vector<std::string> Copy() const {
        std::shared_lock guard(lock_);
        return {users_.begin(), users_.end()};
    }

private:
    std::unordered_set<std::string> users_;
    mutable std::shared_mutex lock_;
};

}  // namespace skerro::repository
