#include "delivery/vless/user_locks.h"

#include <gtest/gtest.h>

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
                    UserLocks::Guard guard = locks.Lock("a");
                    ++shared;
                }
            });
        }
    }
    EXPECT_EQ(shared, 40'000);

    // Holding one user's lock does not hold up another's.
    UserLocks::Guard a = locks.Lock("a");
    std::jthread other([&] { UserLocks::Guard b = locks.Lock("b"); });
    other.join();
}

}  // namespace
}  // namespace skerro::delivery::vless
