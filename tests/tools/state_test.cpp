// The stand-in's state on its own: what must hold under concurrent use and on refusals.

#include "tools/xray-standin/state.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace skerro::standin {
namespace {

TEST(StandinStateTest, ResetLosesNoTrafficAddedMeanwhile) {
    State state({"vless-inbound"});
    const std::string name = UplinkCounter("u@x");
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
            --writing;
        });
    }
    for (std::thread& writer : writers) writer.join();
    reader.join();
    taken += state.ReadCounter(name, true).value();
    EXPECT_EQ(taken, std::int64_t{kWriters} * kAdds);
}

TEST(StandinStateTest, RefusedTrafficChangesNoCounter) {
    State state({"vless-inbound"});
    ASSERT_TRUE(state.AddTraffic("u@x", 10, std::numeric_limits<std::int64_t>::max() - 1));

    struct Case {
        const char* name;
        std::string email;
        std::optional<std::int64_t> uplink;
        std::optional<std::int64_t> downlink;
    };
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
    EXPECT_TRUE(state.AddTraffic("u@x", std::nullopt, 1));
    EXPECT_EQ(state.ReadCounter(DownlinkCounter("u@x"), false).value(),
              std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace skerro::standin
