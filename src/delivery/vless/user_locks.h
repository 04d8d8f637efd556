#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace skerro::delivery::vless {

// One lock per user, made while someone holds or waits for it and dropped after. It serialises
// the changes to one user (the active set and the proxy's inbound together) without holding up
// the others. A hold may be handed to another thread and released there, so that a change whose
// call completes elsewhere keeps the user until it is done.
class UserLocks {
    struct Entry {
        bool held = false;
        std::size_t holders = 0;  // holding or waiting
    };
    using Node = std::pair<const std::string, Entry>;

public:
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold() { Release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Lets the next one in; the destructor does it too.
        void Release();

    private:
        friend class UserLocks;
        Hold(UserLocks* locks, Node* node) : locks_(locks), node_(node) {}

        UserLocks* locks_ = nullptr;
        Node* node_ = nullptr;  // stays in place while it has holders
    };

    // Waits until nobody holds the user's lock, then holds it until the hold is released.
    [[nodiscard]] Hold Lock(const std::string& user);

private:
    void release(Node* node);

    std::mutex lock_;
    std::condition_variable released_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace skerro::delivery::vless
