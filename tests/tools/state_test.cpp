// The stand-in's state on its own: what must hold under concurrent use, on refusals, across a
// restart in place and in the runtime figures it answers.

#include "tools/xray-standin/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace skerro::standin {
namespace {

// Each unit added while another thread reads with reset must turn up in exactly one read. Four
// writers add 1 each 20000 times, so the reads must sum to 80000. If reading and zeroing were two
// separate steps, an add landing between them would be lost and the sum would fall short.
TEST(StandinStateTest, ResetLosesNoTrafficAddedMeanwhile) {
    State state({"vless-inbound"});
    const std::string name = UplinkCounter("u@x");
    // Creates the counter with a zero add before any thread starts. A counter that was never added
    // to is answered with kNotFound, and the reader's value() would then have nothing to give.
    ASSERT_TRUE(state.AddTraffic("u@x", 0, std::nullopt));
    constexpr int kWriters = 4;
    constexpr int kAdds = 20000;

    std::int64_t taken = 0;
    std::atomic<int> writing = kWriters;
    std::thread reader([&] {
        while (writing.load() > 0) taken += state.ReadCounter(name, true).value();
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&] {
            for (int n = 0; n < kAdds; ++n) ASSERT_TRUE(state.AddTraffic("u@x", 1, std::nullopt));
            // Counted down only after the writer's last add, so the reader keeps taking while adds
            // are still coming.
            --writing;
        });
    }
    for (std::thread& writer : writers) writer.join();
    reader.join();
    // Picks up what was added after the reader's final pass. It must follow both joins: the
    // writers can add no more by then, and `taken` is a plain integer that the reader thread owns
    // until it ends.
    taken += state.ReadCounter(name, true).value();
    EXPECT_EQ(taken, std::int64_t{kWriters} * kAdds);
}

TEST(StandinStateTest, RefusedTrafficChangesNoCounter) {
    State state({"vless-inbound"});
    // Leaves room for exactly one more downlink byte, so an add of 2 overflows while an add of 1
    // still fits.
    ASSERT_TRUE(state.AddTraffic("u@x", 10, std::numeric_limits<std::int64_t>::max() - 1));

    struct Case {
        const char* name;
        std::string email;
        std::optional<std::int64_t> uplink;
        std::optional<std::int64_t> downlink;
    };
    // The first case pairs a good uplink with an overflowing downlink. The uplink must stay at 10
    // rather than go to 11, so both amounts have to be checked before either is applied.
    const Case cases[] = {
        {"downlink beyond 64 bits", "u@x", 1, 2},
        {"negative uplink", "u@x", -1, 0},
        {"no amount", "u@x", std::nullopt, std::nullopt},
        {"no e-mail", "", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer<void> answer = state.AddTraffic(c.email, c.uplink, c.downlink);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, Code::kInvalidArgument);
        EXPECT_EQ(state.ReadCounter(UplinkCounter("u@x"), false).value(), 10);
        EXPECT_EQ(state.ReadCounter(DownlinkCounter("u@x"), false).value(),
                  std::numeric_limits<std::int64_t>::max() - 1);
    }
    // The limit itself is a legal value, and a counter given no amount is left alone. This also
    // shows that the refusals left the state usable.
    EXPECT_TRUE(state.AddTraffic("u@x", std::nullopt, 1));
    EXPECT_EQ(state.ReadCounter(DownlinkCounter("u@x"), false).value(),
              std::numeric_limits<std::int64_t>::max());
}

// A clock the test moves by hand.
struct ManualClock {
    // Starts an hour past the clock's epoch, so a run whose start was not taken from this clock
    // would show an uptime of 3600 instead of 0.
    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The returned function reads `now` through `this`, so moving the time is seen at once. The
    // clock must stay in place and outlive the state, which is why the tests declare it first.
    State::Clock Reader() {
        return [this] { return now; };
    }
};

InboundUser user(const std::string& email) {
    return InboundUser{.email = email, .level = 0, .id = email, .flow = "", .encryption = "none"};
}

// The figures that count since the start of a run, which a run never lowers.
struct Counted {
    std::uint64_t numGC, totalAlloc, mallocs, frees, pauseTotalNs;
};
// Leaves out alloc, sys and liveObjects, which describe the present moment and are not held to
// grow.
Counted counted(const SysFigures& figures) {
    return {figures.numGC, figures.totalAlloc, figures.mallocs, figures.frees,
            figures.pauseTotalNs};
}

// Takes a sample after each step and compares it with the one before, so a figure that drops is
// reported under the name of the step that caused it.
TEST(StandinStateTest, RuntimeFiguresStartAtZeroAndOnlyGrowWithinARun) {
    ManualClock clock;
    State state({"vless-inbound"}, clock.Reader());
    const SysFigures first = state.SysStats();
    EXPECT_EQ(first.uptime, 0u);
    EXPECT_EQ(first.mallocs, 0u);
    EXPECT_EQ(first.frees, 0u);
    EXPECT_EQ(first.totalAlloc, 0u);
    EXPECT_EQ(first.numGC, 0u);
    EXPECT_GT(first.numGoroutine, 0u);
    EXPECT_GT(first.sys, 0u);

    struct Step {
        const char* name;
        std::function<void()> action;
    };
    // The steps share one state and depend on their order: the users removed are those added
    // earlier. The two time steps add 1 and 3600 seconds, which gives the uptime of 3601 checked
    // after the loop.
    const Step steps[] = {
        {"a second passes", [&] { clock.now += std::chrono::seconds(1); }},
        {"users added",
         [&] {
             for (int n = 0; n < 50; ++n)
                 ASSERT_TRUE(state.AddUser("vless-inbound", user("u" + std::to_string(n) + "@x")));
         }},
        {"many counters appear",
         [&] {
             for (int n = 0; n < 20000; ++n) {
                 ASSERT_TRUE(state.AddTraffic("c" + std::to_string(n) + "@x", 1, 1));
             }
         }},
        {"every counter read with reset", [&] { state.QueryCounters("", true); }},
        {"users removed",
         [&] {
             for (int n = 0; n < 50; ++n) {
                 ASSERT_TRUE(state.RemoveUser("vless-inbound", "u" + std::to_string(n) + "@x"));
             }
         }},
        {"an hour passes", [&] { clock.now += std::chrono::hours(1); }},
    };
    SysFigures last = first;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        const SysFigures now = state.SysStats();
        const Counted before = counted(last);
        const Counted after = counted(now);
        EXPECT_GE(after.numGC, before.numGC);
        EXPECT_GE(after.totalAlloc, before.totalAlloc);
        // Strictly greater, unlike its neighbours: a step that only moves the clock must raise the
        // allocation count too.
        EXPECT_GT(after.mallocs, before.mallocs);
        EXPECT_GE(after.frees, before.frees);
        EXPECT_GE(after.pauseTotalNs, before.pauseTotalNs);
        // The live figures must agree with the counted ones: objects are what was allocated and
        // not yet freed, and there are bytes in use exactly when there are objects.
        EXPECT_EQ(now.liveObjects, now.mallocs - now.frees);
        EXPECT_EQ(now.alloc > 0, now.liveObjects > 0);
        EXPECT_GE(now.sys, now.alloc);
        last = now;
    }
    // An hour of a server's own work runs the collector.
    EXPECT_EQ(last.uptime, 3601u);
    EXPECT_GT(last.numGC, 0u);
    EXPECT_GT(last.pauseTotalNs, 0u);

    // Puts the restart in the middle of a second. With 999 ms more the new run is still under one
    // second old, so the uptime is 0; subtracting two readings already cut to whole seconds would
    // give 1 here.
    clock.now += std::chrono::milliseconds(1500);
    state.Restart();
    clock.now += std::chrono::milliseconds(999);
    const SysFigures restarted = state.SysStats();
    EXPECT_EQ(restarted.uptime, 0u);
    // Lower rather than zero, which leaves the new run free to have allocated something in its
    // first 999 ms.
    EXPECT_LT(restarted.mallocs, last.mallocs);
    EXPECT_LT(restarted.totalAlloc, last.totalAlloc);
    EXPECT_EQ(restarted.numGC, 0u);
    // The run is now 2.999 seconds old, and the fraction is dropped, not rounded up.
    clock.now += std::chrono::seconds(2);
    EXPECT_EQ(state.SysStats().uptime, 2u);
}

TEST(StandinStateTest, RestartEmptiesEveryInboundAndCounterAndKeepsTheCalls) {
    ManualClock clock;
    State state({"first", "second"}, clock.Reader());
    ASSERT_TRUE(state.AddUser("first", user("a@x")));
    ASSERT_TRUE(state.AddUser("second", user("b@x")));
    ASSERT_TRUE(state.AddTraffic("a@x", 5, 6));
    // Recorded by hand because changes made directly on the state record no call; the count of 1
    // after the restart relies on that.
    state.Record(RecordedCall{std::string(kGetStatsMethod), "bytes", 0, ""});
    clock.now += std::chrono::seconds(30);

    state.Restart();
    for (const char* tag : {"first", "second"}) {
        SCOPED_TRACE(tag);
        Answer<std::vector<InboundUser>> users = state.Users(tag);
        ASSERT_TRUE(users);  // the inbound is still there, empty
        EXPECT_TRUE(users->empty());
    }
    // A restart removes the counter, where a read with reset would leave it at zero.
    EXPECT_EQ(state.ReadCounter(UplinkCounter("a@x"), false).error().code, Code::kNotFound);
    EXPECT_TRUE(state.QueryCounters("", false).empty());
    EXPECT_EQ(state.SysStats().uptime, 0u);
    EXPECT_EQ(state.Calls().size(), 1u);
    // The new run takes users and counts again.
    EXPECT_TRUE(state.AddUser("first", user("a@x")));
    EXPECT_TRUE(state.AddTraffic("a@x", 1, std::nullopt));
    // Reads 1 and not 6: the 5 counted before the restart is not carried over.
    EXPECT_EQ(state.ReadCounter(UplinkCounter("a@x"), false).value(), 1);
}

TEST(StandinStateTest, ArmedRestartHappensOnceRightAfterTheNextSysStats) {
    ManualClock clock;
    State state({"vless-inbound"}, clock.Reader());
    ASSERT_TRUE(state.AddUser("vless-inbound", user("a@x")));
    ASSERT_TRUE(state.AddTraffic("a@x", 5, 6));
    clock.now += std::chrono::seconds(7);

    state.RestartAfterNextSysStats();
    EXPECT_EQ(state.QueryCounters("", false).size(), 2u);  // nothing happens before it
    // The figures answered are the old run's; the query right after finds the new run.
    EXPECT_EQ(state.SysStats().uptime, 7u);
    EXPECT_TRUE(state.QueryCounters("", false).empty());
    EXPECT_TRUE(state.Users("vless-inbound")->empty());

    // The new run began at the armed SysStats call, so its uptime is 3 and not 10. Had the restart
    // stayed armed, the first read below would empty the state again and the second would answer
    // 0.
    clock.now += std::chrono::seconds(3);
    ASSERT_TRUE(state.AddTraffic("a@x", 1, 1));
    EXPECT_EQ(state.SysStats().uptime, 3u);
    EXPECT_EQ(state.SysStats().uptime, 3u);  // one-shot: no restart again
    EXPECT_EQ(state.QueryCounters("", false).size(), 2u);
}

TEST(StandinStateTest, FailedAddsAreRefusedAndAddNothingThenAddsAnswerAgain) {
    State state({"vless-inbound"});
    ASSERT_TRUE(state.AddUser("vless-inbound", user("kept@x")));
    // Arms two refusals, and the two adds in the loop use them up, one each, whatever their tag.
    state.FailAdds(2, Refusal{Code::kInternal, "transient failure"});

    // The fault comes before any other check: an add to an unknown inbound fails the same way.
    for (const std::string tag : {"vless-inbound", "other-inbound"}) {
        SCOPED_TRACE(tag);
        Answer<void> refused = state.AddUser(tag, user("a@x"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, Code::kInternal);
        EXPECT_EQ(refused.error().message, "transient failure");
    }
    EXPECT_EQ(state.Users("vless-inbound")->size(), 1u);
    // Removes are not touched by it.
    ASSERT_TRUE(state.RemoveUser("vless-inbound", "kept@x"));
    EXPECT_TRUE(state.AddUser("vless-inbound", user("a@x")));
    // The ordinary checks are back: the same add now fails for its own reason, not with the armed
    // refusal.
    EXPECT_EQ(state.AddUser("vless-inbound", user("a@x")).error().code, Code::kAlreadyExists);

    state.FailAdds(5, Refusal{Code::kUnavailable, "down"});
    // A new call replaces the armed count instead of adding to it, so zero cancels the five still
    // waiting.
    state.FailAdds(0, Refusal{});
    EXPECT_TRUE(state.AddUser("vless-inbound", user("b@x")));
}

}  // namespace
}  // namespace skerro::standin
