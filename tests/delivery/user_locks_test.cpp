#include "delivery/vless/changes/user_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;

constexpr auto kForever = std::chrono::hours(1);

TEST(UserLocksTest, SerialisesOneUserAndLetsOthersThrough) {
    UserLocks locks;
    int shared = 0;  // touched only under the lock of "a"
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 10'000; ++i) {
                    std::optional<UserLocks::Hold> hold = locks.TryLockFor("a", kForever);
                    ++shared;
                }
            });
        }
    }
    EXPECT_EQ(shared, 40'000);

    // Holding one user's lock does not hold up another's, and a patient lock gives up.
    std::optional<UserLocks::Hold> a = locks.TryLockFor("a", kForever);
    std::jthread([&] { EXPECT_TRUE(locks.TryLockFor("b", kForever).has_value()); }).join();
    std::jthread([&] { EXPECT_FALSE(locks.TryLockFor("a", 20ms).has_value()); }).join();
}

TEST(UserLocksTest, AHoldReleasedOnAnotherThreadLetsTheWaiterIn) {
    UserLocks locks;
    std::optional<UserLocks::Hold> hold = locks.TryLockFor("a", kForever);
    std::atomic<bool> entered = false;
    std::jthread waiter([&] {
        std::optional<UserLocks::Hold> mine = locks.TryLockFor("a", kForever);
        entered = true;
    });
    EXPECT_FALSE(entered);
    // The hold travels to another thread, as a call's completion takes it, and ends there.
    std::jthread([moved = *std::move(hold)]() mutable { moved.Release(); }).join();
    waiter.join();
    EXPECT_TRUE(entered);
}

// Queued work runs in the order it was queued, each with the lock passed on by the one before,
// on the thread that lets it go; work for another user runs at once.
TEST(UserLocksTest, QueuedTasksRunInOrderAsTheHoldIsPassedOn) {
    UserLocks locks;
    std::vector<int> order;
    std::vector<UserLocks::Hold> kept;  // tasks that keep their hold, as a call in flight does
    std::optional<UserLocks::Hold> first = locks.TryLockFor("a", kForever);
    for (int task = 1; task <= 3; ++task) {
        locks.Run("a", [&, task](UserLocks::Hold hold) {
            order.push_back(task);
            if (task == 2) kept.push_back(std::move(hold));
        });
    }
    bool other = false;
    locks.Run("b", [&](UserLocks::Hold) { other = true; });
    EXPECT_TRUE(other);
    EXPECT_TRUE(order.empty());

    std::jthread([&] { first->Release(); }).join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));  // task 2 keeps the lock
    EXPECT_FALSE(locks.TryLockFor("a", 1ms).has_value());
    kept.front().Release();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(locks.TryLockFor("a", 1ms).has_value());
}

// A long queue of tasks that release their hold on the spot runs without one nested in another.
TEST(UserLocksTest, TasksReleasedOnTheSpotDoNotNest) {
    UserLocks locks;
    std::optional<UserLocks::Hold> first = locks.TryLockFor("a", kForever);
    constexpr int kTasks = 200'000;  // far too deep a stack if each ran inside the one before
    int ran = 0;
    for (int task = 0; task < kTasks; ++task) {
        locks.Run("a", [&](UserLocks::Hold hold) {
            ++ran;
            hold.Release();
        });
    }
    first->Release();
    EXPECT_EQ(ran, kTasks);
}

}  // namespace
}  // namespace skerro::delivery::vless
