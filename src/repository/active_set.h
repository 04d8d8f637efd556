#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "repository/text_snapshot.h"

namespace skerro::repository {

// The users that the delivery has put into the proxy, in memory only. Safe for concurrent use:
// changes take the write lock, reads the read lock, and no lock outlives a call.
class ActiveSet {
public:
    void Add(const std::string& user) {
        std::unique_lock guard(lock_);
        if (users_.insert(user).second) bytes_ += user.size();
    }
    void Remove(const std::string& user) {
        std::unique_lock guard(lock_);
        if (users_.erase(user) > 0) bytes_ -= user.size();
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
    TextSnapshot Copy() const {
        std::shared_lock guard(lock_);
        TextSnapshot copy;
        copy.Reserve(users_.size(), bytes_);
        for (const std::string& user : users_) copy.Add(user);
        return copy;
    }

private:
    std::unordered_set<std::string> users_;
    std::size_t bytes_ = 0;  // of all users' texts together
    mutable std::shared_mutex lock_;
};

}  // namespace skerro::repository
