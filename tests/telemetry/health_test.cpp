#include "telemetry/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace skerro::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = Health::Clock;

TEST(HealthTest, CycleLimitIsThreePeriodsAndAtLeastTenSeconds) {
    EXPECT_EQ(Health::CycleLimit(1s), 10s);
    EXPECT_EQ(Health::CycleLimit(3s), 10s);
    EXPECT_EQ(Health::CycleLimit(4s), 12s);
    EXPECT_EQ(Health::CycleLimit(5min), 15min);
    EXPECT_EQ(Health::CycleLimit(Clock::duration::max() / 3), Clock::duration::max() / 3 * 3);
    EXPECT_EQ(Health::CycleLimit(Clock::duration::max() / 3 + 1ns), Clock::duration::max());
    EXPECT_EQ(Health::CycleLimit(Clock::duration::max()), Clock::duration::max());
}

// Periods whose limits lie near or past the clock's range: the sums saturate, as the ticker's
// do, and a cycle that never falls due is never overdue.
TEST(HealthTest, APeriodTooLongToComeIsNeverJudgedStuck) {
    const std::pair<const char*, Clock::duration> periods[] = {
        {"9223372036854775807ns", Clock::duration::max()},
        {"700000h", 700000h},
        {"a third of the range", Clock::duration::max() / 3 + 1ns},
        {"half the range", Clock::duration::max() / 2},
    };
    for (const auto& [name, period] : periods) {
        SCOPED_TRACE(name);
        const Clock::time_point start = Clock::now();
        Health health;
        health.Watch(period);
        health.Ready(start);
        health.Subscribed(true);
        for (Clock::duration after :
             {Clock::duration(0), Clock::duration(1s), Clock::duration(1000h)}) {
            const Health::Verdict verdict = health.Judge(start + after);
            EXPECT_THAT(verdict.stuck, IsEmpty());
            EXPECT_TRUE(verdict.Alive());
            EXPECT_TRUE(verdict.Healthy());
        }
        // A cycle that ran for a thousand hours is still within three such periods.
        health.CycleStarted(start + 1s);
        EXPECT_THAT(health.Judge(start + 1000h).stuck, IsEmpty());
    }
}

TEST(HealthTest, NotReadyWhileStartingThenHealthyOnceSubscribed) {
    const Clock::time_point start = Clock::now();
    Health health;
    health.Watch(1s);
    Health::Verdict starting = health.Judge(start);
    EXPECT_FALSE(starting.Alive());
    EXPECT_FALSE(starting.Healthy());
    EXPECT_THAT(starting.Problems(), HasSubstr("starting"));

    health.Ready(start);
    EXPECT_TRUE(health.Judge(start).Alive());
    EXPECT_FALSE(health.Judge(start).Healthy());
    EXPECT_EQ(health.Judge(start).Problems(), "the store subscription is not made yet\n");
    // A first subscription that cannot be made says why, and is still not made.
    health.SubscriptionDown("dial tcp 127.0.0.1:6379: connect: Connection refused");
    EXPECT_EQ(health.Judge(start).Problems(),
              "the store subscription is not made yet: dial tcp 127.0.0.1:6379: connect: "
              "Connection refused\n");

    health.Subscribed(true);
    EXPECT_TRUE(health.Judge(start + 1s).Healthy());
    EXPECT_EQ(health.Judge(start + 1s).Problems(), "");

    // The daemon subscribes again by itself when its subscription breaks: the watchdog needs no
    // say in that. Once one has stood, a subscription that is gone is down.
    health.Subscribed(false);
    EXPECT_TRUE(health.Judge(start + 1s).Alive());
    EXPECT_FALSE(health.Judge(start + 1s).Healthy());
    EXPECT_EQ(health.Judge(start + 1s).Problems(), "the store subscription is down\n");
    health.SubscriptionDown("EOF");
    EXPECT_EQ(health.Judge(start + 1s).Problems(), "the store subscription is down: EOF\n");
}

TEST(HealthTest, AProxyDownIsUnhealthyButAliveUntilItIsBack) {
    const Clock::time_point start = Clock::now();
    Health health;
    health.Watch(1s);
    health.Ready(start);
    health.Subscribed(true);

    // The daemon reconnects by itself: a restart by the watchdog would not help.
    health.ProxyConnected(false);
    EXPECT_TRUE(health.Judge(start).Alive());
    EXPECT_FALSE(health.Judge(start).Healthy());
    EXPECT_EQ(health.Judge(start).Problems(), "the proxy api connection is down\n");

    health.ProxyConnected(true);
    EXPECT_TRUE(health.Judge(start).Healthy());
}

// Period 1 s, so a cycle may run 10 s, and one must have ended within 11 s.
TEST(HealthTest, StuckPastEachLimitAndAliveAgainOnceTheWorkEnds) {
    struct Case {
        const char* name;
        void (*work)(Health&, Clock::time_point start);  // after Ready at `start`
        Clock::duration judgedAfter;
        const char* stuck;  // substring of the reason; empty: alive
    };
    const Case cases[] = {
        {"no cycle yet, within period and limit", [](Health&, Clock::time_point) {}, 10900ms, ""},
        {"no cycle yet, past period and limit", [](Health&, Clock::time_point) {}, 11100ms,
         "no accounting cycle has ended for 11 s, past the period and its limit of 11 s"},
        {"cycle running within its limit",
         [](Health& h, Clock::time_point s) { h.CycleStarted(s + 1s); }, 10900ms, ""},
        {"cycle running past its limit",
         [](Health& h, Clock::time_point s) { h.CycleStarted(s + 1s); }, 11100ms + 1s,
         "the accounting cycle has run for 11 s, past its limit of 10 s"},
        {"cycle ended, the next not yet due",
         [](Health& h, Clock::time_point s) {
             h.CycleStarted(s + 1s);
             h.CycleEnded(s + 2s);
         },
         12900ms, ""},
        {"event handled within its limit",
         [](Health& h, Clock::time_point s) { h.EventStarted(s); }, 1s, ""},
        {"event handled past its limit",
         [](Health& h, Clock::time_point s) {
             h.EventStarted(s);
             h.CycleStarted(s + 31s);
         },
         31s, "an event has been handled for 31 s, past its limit of 30 s"},
        {"event done",
         [](Health& h, Clock::time_point s) {
             h.EventStarted(s);
             h.EventDone();
             h.CycleStarted(s + 31s);
         },
         31s, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start = Clock::now();
        Health health;
        health.Watch(1s);
        health.Ready(start);
        health.Subscribed(true);
        c.work(health, start);
        const Health::Verdict verdict = health.Judge(start + c.judgedAfter);
        if (*c.stuck == '\0') {
            EXPECT_THAT(verdict.stuck, IsEmpty());
            EXPECT_TRUE(verdict.Alive());
            EXPECT_TRUE(verdict.Healthy());
        } else {
            EXPECT_EQ(verdict.stuck, c.stuck);
            EXPECT_FALSE(verdict.Alive());
            EXPECT_FALSE(verdict.Healthy());
            EXPECT_EQ(verdict.Problems(), std::string(c.stuck) + "\n");
        }
    }
}

}  // namespace
}  // namespace skerro::telemetry
