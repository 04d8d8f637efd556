#include "delivery/vless/accounting/ticker.h"

#include <gtest/gtest.h>

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, KeepsItsPhaseAndDropsTicksMissedDuringLongWork) {
    const Ticker::Clock::time_point start{};
    Ticker ticker(start, 10s);
    EXPECT_EQ(ticker.NextDue(), start + 10s);

    // A short cycle: the next tick is one period on, not one period after the work ended.
    EXPECT_EQ(ticker.Take(start + 10s), 0);
    EXPECT_EQ(ticker.NextDue(), start + 20s);
    EXPECT_EQ(ticker.Take(start + 23s), 0);
    EXPECT_EQ(ticker.NextDue(), start + 30s);

    // Work ran from 30 s to 55 s: the tick at 40 s waited and is due at once (it is at or
    // before now); the one at 50 s was dropped.
    EXPECT_EQ(ticker.Take(start + 30s), 0);
    EXPECT_LE(ticker.NextDue(), start + 55s);
    EXPECT_EQ(ticker.Take(start + 55s), 1);
    EXPECT_EQ(ticker.NextDue(), start + 60s);
}

TEST(TickerTest, APeriodBeyondTheClocksRangeNeverFallsDue) {
    // Started now or at any later point, one period on lies past the clock's range: the tick
    // never comes, rather than a due time that wrapped into the past.
    for (Ticker::Clock::time_point start :
         {Ticker::Clock::now(), Ticker::Clock::time_point{} + std::chrono::hours(24 * 365)}) {
        Ticker ticker(start, Ticker::Clock::duration::max());
        EXPECT_EQ(ticker.NextDue(), Ticker::Clock::time_point::max());
        ticker.Take(start + 1s);
        EXPECT_EQ(ticker.NextDue(), Ticker::Clock::time_point::max());
    }
    // Close to the limit, the last tick that fits still comes.
    const Ticker::Clock::time_point start{};
    Ticker ticker(start, Ticker::Clock::duration::max() / 2);
    EXPECT_EQ(ticker.NextDue(), start + Ticker::Clock::duration::max() / 2);
    ticker.Take(ticker.NextDue());
    EXPECT_EQ(ticker.NextDue(), start + (Ticker::Clock::duration::max() / 2) * 2);
    ticker.Take(ticker.NextDue());
    EXPECT_EQ(ticker.NextDue(), Ticker::Clock::time_point::max());
}

}  // namespace
}  // namespace skerro::delivery::vless
