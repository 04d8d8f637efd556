#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace skerro::delivery::vless {

// One lock per user, made while someone holds or waits for it and dropped after. It serialises
// the changes to one user (the active set and the proxy's inbound together) without holding up
// the others.
class UserLocks {
    struct Entry {
        std::mutex mutex;
        std::size_t holders = 0;  // holding or waiting
    };
    using Node = std::pair<const std::string, Entry>;

public:
    class Guard {
    public:
        Guard(UserLocks& locks, const std::string& user);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        UserLocks& locks_;
        Node* node_;  // stays in place while it has holders
    };

    // Holds the user's lock until the guard goes.
    [[nodiscard]] Guard Lock(const std::string& user) { return Guard(*this, user); }

private:
    std::mutex mapLock_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace skerro::delivery::vless
