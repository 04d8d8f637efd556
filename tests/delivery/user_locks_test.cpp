#include "delivery/vless/user_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace skerro::delivery::vless {
namespace {

TEST(UserLocksTest, SerialisesOneUserAndLetsOthersThrough) {
    UserLocks locks;
    int shared = 0;  // touched only under the lock of "a"
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 10'000; ++i) {
                    UserLocks::Hold hold = locks.Lock("a");
                    ++shared;
                }
            });
        }
    }
    EXPECT_EQ(shared, 40'000);

    // Holding one user's lock does not hold up another's.
    UserLocks::Hold a = locks.Lock("a");
    std::jthread other([&] { UserLocks::Hold b = locks.Lock("b"); });
    other.join();
}

TEST(UserLocksTest, AHoldReleasedOnAnotherThreadLetsTheWaiterIn) {
    UserLocks locks;
    UserLocks::Hold hold = locks.Lock("a");
    std::atomic<bool> entered = false;
    std::jthread waiter([&] {
        UserLocks::Hold mine = locks.Lock("a");
        entered = true;
    });
    EXPECT_FALSE(entered);
    // The hold travels to another thread, as a call's completion takes it, and ends there.
    std::jthread([moved = std::move(hold)]() mutable { moved.Release(); }).join();
    waiter.join();
    EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace skerro::delivery::vless
