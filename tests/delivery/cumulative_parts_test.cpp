// The pure parts of reading cumulative counters: which counters are this daemon's users', and
// which run of the proxy counted them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "delivery/vless/accounting/cumulative/counter_names.h"
#include "delivery/vless/accounting/cumulative/proxy_run.h"

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCounterUuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

TEST(UserCounterTest, OnlyExactNamesOfThisDaemonsUsersAreTaken) {
    struct Case {
        std::string name;
        bool taken;
        bool uplink = false;
    };
    const std::string email = std::string(kCounterUuid) + "@nuvlat";
    const std::vector<Case> cases = {
        {"user>>>" + email + ">>>traffic>>>uplink", true, true},
        {"user>>>" + email + ">>>traffic>>>downlink", true, false},
        {"user>>>0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9@nuvlat>>>traffic>>>uplink", true, true},
        // Another daemon's users, and the proxy's other counters.
        {"user>>>" + std::string(kCounterUuid) + "@other>>>traffic>>>uplink", false},
        {"user>>>" + std::string(kCounterUuid) + "@nuvlatx>>>traffic>>>uplink", false},
        {"outbound>>>relay-user>>>" + email + ">>>traffic>>>uplink", false},
        {"inbound>>>vless-inbound>>>traffic>>>uplink", false},
        // Not a UUID: cut short, a dash missing, a digit that is no hexadecimal one.
        {"user>>>0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f@nuvlat>>>traffic>>>uplink", false},
        {"user>>>0a1b2c3d4e5f-6071-8293-a4b5c6d7e8f9x@nuvlat>>>traffic>>>uplink", false},
        {"user>>>0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg@nuvlat>>>traffic>>>uplink", false},
        // Another counter of the user, or a name with more after it.
        {"user>>>" + email + ">>>traffic>>>uplinks", false},
        {"user>>>" + email + ">>>online>>>uplink", false},
        {"user>>>" + email + ">>>traffic>>>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<UserCounter> counter = ParseUserCounter(c.name, "nuvlat");
        ASSERT_EQ(counter.has_value(), c.taken);
        if (!c.taken) continue;
        EXPECT_EQ(counter->uplink, c.uplink);
        EXPECT_EQ(counter->uuid.size(), kCounterUuid.size());
    }
}

TEST(UserCounterTest, TheSharesTogetherSelectEachUserOnce) {
    const std::string kName = "user>>>" + std::string(kCounterUuid) + "@nuvlat>>>traffic>>>uplink";
    const std::string kOther = "user>>>" + std::string(kCounterUuid) + "@other>>>traffic>>>uplink";
    for (int digits : {0, 1, 2}) {
        SCOPED_TRACE(digits);
        const std::vector<std::string> patterns = UserCounterPatterns("nuvlat", digits);
        EXPECT_EQ(patterns.size(), digits == 0 ? 1u : digits == 1 ? 22u : 484u);
        EXPECT_EQ(std::set<std::string>(patterns.begin(), patterns.end()).size(), patterns.size());
        int selecting = 0;
        for (const std::string& pattern : patterns) {
            selecting += kName.find(pattern) != std::string::npos;
            EXPECT_EQ(kOther.find(pattern), std::string::npos) << pattern;
        }
        EXPECT_EQ(selecting, 1);
    }
    // An uppercase UUID has shares of its own.
    EXPECT_NE(std::string("user>>>0A1B2C3D-4E5F-6071-8293-A4B5C6D7E89F@nuvlat>>>traffic>>>uplink")
                  .find(UserCounterPatterns("nuvlat", 1)[21]),
              std::string::npos);
}

TEST(ProxyRunTest, TheStartFirstReadStandsWhileTheUptimeKeepsPace) {
    const ProxyRun::WallClock::time_point wall{std::chrono::seconds(1'760'000'000)};
    const ProxyRun::SteadyClock::time_point steady{};
    ProxyRun run;
    const ProxyRun::Seen first = run.See(100, wall, steady);
    EXPECT_EQ(first.start, 1'760'000'000 - 100);
    EXPECT_FALSE(first.restarted);

    struct Case {
        const char* name;
        std::uint32_t uptime;
        std::chrono::seconds wallLater;
        std::chrono::seconds steadyLater;
        bool restarted;
    };
    // Each reading follows the one before; the steady clock is what tells.
    const Case cases[] = {
        {"same run", 400, 300s, 300s, false},
        {"uptime a second behind its pace", 699, 600s, 600s, false},
        {"wall clock stepped an hour ahead", 1000, 3900s, 900s, false},
        {"wall clock stepped back", 1300, 100s, 1200s, false},
        {"restarted", 5, 1600s, 1500s, true},
        {"same new run", 305, 1900s, 1800s, false},
    };
    std::int64_t start = first.start;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyRun::Seen seen = run.See(c.uptime, wall + c.wallLater, steady + c.steadyLater);
        EXPECT_EQ(seen.restarted, c.restarted);
        if (c.restarted) start = 1'760'000'000 + c.wallLater.count() - c.uptime;
        EXPECT_EQ(seen.start, start);
    }
}

}  // namespace
}  // namespace skerro::delivery::vless
