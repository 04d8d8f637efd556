#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace skerro::delivery::vless {

// One lock per user, made while someone holds, waits for or queues work on it and dropped after.
// It serialises the changes to one user (the active set and the proxy's inbound together)
// without holding up the others. A hold may be handed to another thread and released there, so
// that a change whose call completes elsewhere keeps the user until it is done.
class UserLocks {
    struct Entry;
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
    // Work to do with a user's lock held; it may keep the hold beyond its return.
    using Task = std::function<void(Hold)>;

    // Waits until nobody holds the user's lock, then holds it until the hold is released; gives
    // up after `patience`, for work that may pass over a user whose lock is kept by a call that
    // does not return.
    [[nodiscard]] std::optional<Hold> TryLockFor(const std::string& user,
                                                 std::chrono::nanoseconds patience);
    // Runs `task` with the user's lock held, after the tasks queued before it, and never waits:
    // on this thread when the lock is free, otherwise on the thread that releases it.
    void Run(const std::string& user, Task task);

private:
    struct Entry {
        bool held = false;
        std::size_t holders = 0;  // holding, waiting or queued
        std::deque<Task> queued;
    };

    void release(Node* node);

    std::mutex lock_;
    std::condition_variable released_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace skerro::delivery::vless
