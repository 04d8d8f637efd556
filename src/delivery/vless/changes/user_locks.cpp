#include "delivery/vless/changes/user_locks.h"

#include <utility>

namespace skerro::delivery::vless {
namespace {

// Runs `work` now, unless this thread is already running queued work further up its stack:
// then after that, so that a task whose call completes on the spot does not nest the next
// task's run inside its own, however many are queued.
void runFlat(std::function<void()> work) {
    thread_local std::deque<std::function<void()>>* pending = nullptr;
    if (pending != nullptr) {
        pending->push_back(std::move(work));
        return;
    }
    std::deque<std::function<void()>> mine;
    pending = &mine;
    struct Unset {
        ~Unset() { pending = nullptr; }
    } unset;
    work();
    while (!mine.empty()) {
        std::function<void()> next = std::move(mine.front());
        mine.pop_front();
        next();
    }
}

}  // namespace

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

std::optional<UserLocks::Hold> UserLocks::TryLockFor(const std::string& user,
                                                     std::chrono::nanoseconds patience) {
    std::unique_lock guard(lock_);
    // Elements of an unordered_map keep their address until erased, rehashing or not.
    Node* node = &*entries_.try_emplace(user).first;
    ++node->second.holders;
    if (!released_.wait_for(guard, patience, [node] { return !node->second.held; })) {
        if (--node->second.holders == 0) entries_.erase(entries_.find(node->first));
        return std::nullopt;
    }
    node->second.held = true;
    return Hold(this, node);
}

void UserLocks::Run(const std::string& user, Task task) {
    Node* node = nullptr;
    {
        std::lock_guard guard(lock_);
        node = &*entries_.try_emplace(user).first;
        ++node->second.holders;
        if (node->second.held) {
            node->second.queued.push_back(std::move(task));
            return;
        }
        node->second.held = true;
    }
    runFlat([this, node, task = std::move(task)] { task(Hold(this, node)); });
}

void UserLocks::release(Node* node) {
    Task next;
    {
        std::lock_guard guard(lock_);
        --node->second.holders;
        if (!node->second.queued.empty()) {
            // The lock passes straight to the task queued first.
            next = std::move(node->second.queued.front());
            node->second.queued.pop_front();
        } else {
            node->second.held = false;
            if (node->second.holders == 0) entries_.erase(entries_.find(node->first));
        }
    }
    if (next) {
        runFlat([this, node, next = std::move(next)] { next(Hold(this, node)); });
    } else {
        released_.notify_all();
    }
}

}  // namespace skerro::delivery::vless
