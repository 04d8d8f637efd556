// The hold that keeps the stand-in's stats calls back: calls wait while it holds, are carried
// out in order when released, and none is dropped.

#include "tools/xray-standin/call_hold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace skerro::standin {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);

// The calls carried out, by the number each was given, and on which thread.
class Ledger {
public:
    std::function<void()> Call(int number) {
        return [this, number] {
            std::lock_guard guard(lock_);
            order_.push_back(number);
            threads_.push_back(std::this_thread::get_id());
            if (order_.size() == expected_) done_.set_value();
        };
    }
    // A future that is ready once `count` calls have been carried out.
    std::future<void> AfterCalls(std::size_t count) {
        std::lock_guard guard(lock_);
        expected_ = count;
        done_ = std::promise<void>();
        return done_.get_future();
    }
    std::vector<int> Order() const {
        std::lock_guard guard(lock_);
        return order_;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard guard(lock_);
        return threads_;
    }

private:
    mutable std::mutex lock_;
    std::vector<int> order_;
    std::vector<std::thread::id> threads_;
    std::size_t expected_ = 0;
    std::promise<void> done_;
};

TEST(CallHoldTest, CarriesOutAtOnceWhileNotHolding) {
    CallHold hold;
    Ledger ledger;
    hold.Run(ledger.Call(1));
    EXPECT_EQ(ledger.Order(), std::vector<int>({1}));
    EXPECT_EQ(ledger.Threads(), std::vector<std::thread::id>({std::this_thread::get_id()}));
}

TEST(CallHoldTest, HeldCallsWaitForTheReleaseAndKeepTheirOrder) {
    CallHold hold;
    Ledger ledger;
    hold.Hold(std::nullopt);
    std::future<void> done = ledger.AfterCalls(3);
    for (int number = 1; number <= 3; ++number) hold.Run(ledger.Call(number));
    EXPECT_TRUE(ledger.Order().empty());

    hold.Release();
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(ledger.Order(), std::vector<int>({1, 2, 3}));
    // Released, it lets calls through at once again.
    hold.Run(ledger.Call(4));
    EXPECT_EQ(ledger.Order(), std::vector<int>({1, 2, 3, 4}));
}

TEST(CallHoldTest, TimedHoldDelaysEachCallUntilReleased) {
    CallHold hold;
    Ledger ledger;
    constexpr auto kEach = std::chrono::milliseconds(100);
    hold.Hold(kEach);
    for (int number = 1; number <= 2; ++number) {
        SCOPED_TRACE(number);
        std::future<void> done = ledger.AfterCalls(static_cast<std::size_t>(number));
        const auto sent = std::chrono::steady_clock::now();
        hold.Run(ledger.Call(number));
        ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, kEach);
    }
    hold.Release();
    hold.Run(ledger.Call(3));
    EXPECT_EQ(ledger.Order(), std::vector<int>({1, 2, 3}));
}

TEST(CallHoldTest, CarriesOutWhatStillWaitsWhenItGoes) {
    Ledger ledger;
    {
        CallHold hold;
        hold.Hold(std::nullopt);
        hold.Run(ledger.Call(1));
        hold.Run(ledger.Call(2));
    }
    EXPECT_EQ(ledger.Order(), std::vector<int>({1, 2}));
}

}  // namespace
}  // namespace skerro::standin
