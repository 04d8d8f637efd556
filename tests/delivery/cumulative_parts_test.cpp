// The pure parts of reading cumulative counters: which counters are this daemon's users', and
// which run of the proxy counted them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "delivery/vless/accounting/cumulative/counter_names.h"
#include "delivery/vless/accounting/proxy_run.h"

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

TEST(UserCounterTest, OnePatternSelectsEveryUserOfThisDaemonAndNoneOfAnother) {
    const std::string pattern = UserCounterPattern("nuvlat");
    for (const char* uuid : {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                             "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E89F",
                             "ffffffff-ffff-ffff-ffff-ffffffffffff"}) {
        for (const char* link : {"uplink", "downlink"}) {
            const std::string name =
                "user>>>" + std::string(uuid) + "@nuvlat>>>traffic>>>" + std::string(link);
            EXPECT_NE(name.find(pattern), std::string::npos) << name;
        }
    }
    EXPECT_EQ(std::string("user>>>0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9@other>>>traffic>>>uplink")
                  .find(pattern),
              std::string::npos);
}

// The proxy's figures at `uptime`, each figure `grown` past its start.
xray::app::stats::command::SysStatsResponse figures(std::uint32_t uptime, std::uint64_t grown) {
    xray::app::stats::command::SysStatsResponse stats;
    stats.set_uptime(uptime);
    stats.set_numgc(static_cast<std::uint32_t>(grown));
    stats.set_totalalloc(grown * 1000);
    stats.set_mallocs(grown * 10);
    stats.set_frees(grown * 9);
    return stats;
}

TEST(ProxyRunTest, ARunIsToldByItsStartOnTheBootClockAndByFiguresThatOnlyGrow) {
    const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));
    ProxyRun run("boot-1", "daemon");
    const ProxyRun::Seen first = run.See(figures(100, 50), {.boot = 5000s, .wall = wall});
    EXPECT_EQ(first.run.boot, "boot-1");
    EXPECT_EQ(first.run.token, "daemon/1");
    EXPECT_EQ(first.run.after, "");
    EXPECT_EQ(first.run.start, 4900);
    EXPECT_EQ(first.run.wallStart, 1'760'000'000 - 100);
    EXPECT_FALSE(first.restarted);

    struct Case {
        const char* name;
        std::uint32_t uptime;
        std::uint64_t grown;
        std::chrono::seconds bootLater;
        std::chrono::seconds wallLater;
        bool restarted;
    };
    // Each reading follows the one before; the boot clock and the figures are what tell.
    const Case cases[] = {
        {"same run", 400, 60, 300s, 300s, false},
        {"uptime a second behind its pace", 699, 70, 600s, 600s, false},
        {"wall clock stepped an hour ahead", 1000, 80, 900s, 4500s, false},
        {"wall clock stepped back", 1300, 90, 1200s, -100s, false},
        {"restarted", 5, 1, 1500s, 1500s, true},
        {"started again a second later, the uptime as it was", 6, 0, 1501s, 1501s, true},
        {"same new run", 305, 20, 1800s, 1800s, false},
    };
    std::int64_t start = first.run.start;
    std::string token = first.run.token;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyRun::Seen seen = run.See(figures(c.uptime, c.grown),
                                            {.boot = 5000s + c.bootLater, .wall = wall + c.wallLater});
        EXPECT_EQ(seen.restarted, c.restarted);
        if (c.restarted) {
            start = 5000 + c.bootLater.count() - c.uptime;
            // The new run names the one that ended before it.
            EXPECT_EQ(seen.run.after, token);
            EXPECT_NE(seen.run.token, token);
            token = seen.run.token;
        }
        EXPECT_EQ(seen.run.start, start);
        EXPECT_EQ(seen.run.token, token);
    }
    // A run whose counters were found gone ended without a new start: the next is new.
    run.Ended();
    const ProxyRun::Seen after = run.See(figures(400, 30), {.boot = 5000s + 1900s, .wall = wall});
    EXPECT_FALSE(after.restarted);
    EXPECT_EQ(after.run.after, token);
}

}  // namespace
}  // namespace skerro::delivery::vless
