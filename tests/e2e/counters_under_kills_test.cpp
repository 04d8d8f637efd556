// The books of the built daemon under the faults that counters read with reset cannot survive:
// the daemon killed at random moments while traffic flows all the while, and the store coming
// back from a snapshot taken seconds earlier, as a failover onto a lagging replica leaves it.
// With cumulative counters every byte the proxy counted ends charged once to both quota
// counters of its user, and the proxy's counters keep their values; with counters read with
// reset nothing is charged twice, and what was lost is printed beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemon.h"
#include "tests/e2e/proxy_restart_support.h"
#include "tests/e2e/supervised_daemon.h"
#include "tests/support/redis_server.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kUsers = 60;
constexpr double kQuotaAtStart = 1'000'000;
constexpr const char* kQuotaAtStartText = "1000000";
constexpr const char* kCycle = "2s";
constexpr int kKills = 4;

std::map<std::string, std::string> storedHash(const RedisServer& redis, const std::string& key) {
    std::istringstream lines(redis.Cli({"HGETALL", key}));
    std::map<std::string, std::string> hash;
    for (std::string name, value; std::getline(lines, name) && std::getline(lines, value);) {
        hash[name] = value;
    }
    return hash;
}

// Traffic put into the proxy's counters from a thread of its own, a few users at a time, with
// the bytes given to each user counted.
class Traffic {
public:
    Traffic(XrayStandin& xray, std::uint32_t seed)
        : xray_(xray), thread_([this, seed](std::stop_token stop) { flow(stop, seed); }) {}

    void Stop() {
        thread_.request_stop();
        thread_.join();
    }
    std::int64_t Injected(int user) {
        std::lock_guard guard(lock_);
        return injected_[user];
    }

private:
    void flow(const std::stop_token& stop, std::uint32_t seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> user(1, kUsers);
        // Odd byte counts, so that a charge is no whole mebibyte.
        std::uniform_int_distribution<std::int64_t> bytes(1, 3 * kMebibyte);
        while (!stop.stop_requested()) {
            for (int i = 0; i < 5; ++i) {
                const int n = user(random);
                const std::int64_t up = bytes(random);
                const std::int64_t down = bytes(random);
                xray_.AddTraffic(UserEmail(n), up, down);
                std::lock_guard guard(lock_);
                injected_[n] += up + down;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    XrayStandin& xray_;
    std::mutex lock_;
    std::map<int, std::int64_t> injected_;
    std::jthread thread_;  // last: it uses everything above
};

struct Books {
    double injected = 0;  // MiB
    double lost = 0;      // MiB, over every user and both counters
    double doubled = 0;
    double worstByteError = 0;  // the largest |charged - injected| of a counter, in bytes
};

class CountersUnderKillsTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { StoreUsers(redis_, 1, kUsers, kQuotaAtStartText); }

    bool cumulative() const { return GetParam() == "cumulative"; }

    std::vector<std::string> environment() const {
        auto environment = DaemonEnvironment(redis_.Address(), xray_.Address(), kCycle);
        environment.push_back("VLESS_COUNTERS=" + GetParam());
        environment.push_back("VLESS_NODE=node-1");
        if (!cumulative()) environment.push_back("STORAGE_JOURNAL=" + journal_);
        return environment;
    }

    // Kills the daemon at random moments, and once brings the store back from a snapshot taken
    // a few seconds before.
    void strike(SupervisedDaemon& daemon, std::mt19937& random) {
        std::uniform_int_distribution<int> pause(1500, 4500);
        for (int kill = 1; kill <= kKills; ++kill) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            const auto run = daemon.Signal(SIGKILL);
            ASSERT_TRUE(run);
            EXPECT_EQ(daemon.WaitForEnd(*run, 10s), 128 + SIGKILL);
            if (kill == 2) {
                ASSERT_EQ(redis_.Cli({"SAVE"}), "OK");
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
                // Killed, it writes nothing more: it comes back as the snapshot left it.
                redis_.Stop();
                redis_.Start();
            }
        }
    }

    Books books(Traffic& traffic) {
        const auto daily = storedHash(redis_, "proxy_daily_quota_left");
        const auto total = storedHash(redis_, "proxy_quota_left");
        Books books;
        for (int n = 1; n <= kUsers; ++n) {
            SCOPED_TRACE("user " + std::to_string(n));
            const std::int64_t injected = traffic.Injected(n);
            books.injected += static_cast<double>(injected) / kMebibyte;
            // The proxy's counters hold what they counted: cumulative ones are never reset.
            const std::int64_t counted = xray_.Counter(UplinkCounter(UserEmail(n))).value_or(0) +
                                         xray_.Counter(DownlinkCounter(UserEmail(n))).value_or(0);
            if (cumulative()) {
                EXPECT_EQ(counted, injected);
            }
            const std::int64_t unread = cumulative() ? 0 : counted;
            for (const auto* hash : {&daily, &total}) {
                const double charged =
                    (kQuotaAtStart - std::stod(hash->at(UserKey(n)))) * kMebibyte;
                const double error = charged + static_cast<double>(unread - injected);
                books.worstByteError = std::max(books.worstByteError, std::abs(error));
                (error < 0 ? books.lost : books.doubled) += std::abs(error) / kMebibyte / 2;
            }
        }
        return books;
    }

    RedisServer redis_;
    XrayStandin xray_;
    std::string journal_ = (std::filesystem::temp_directory_path() /
                            ("skerro-kills-" + std::to_string(::getpid()) + ".journal"))
                               .string();
};

TEST_P(CountersUnderKillsTest, EveryByteIsChargedOnce) {
    const std::uint32_t seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    SupervisedDaemon daemon(environment(), 300ms);
    Traffic traffic(xray_, seed);
    ASSERT_NO_FATAL_FAILURE(strike(daemon, random));
    traffic.Stop();
    // Two cycles more charge what the last ones left; then everything injected is charged.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(daemon.Stop(10s), 0);
    std::filesystem::remove(journal_);

    const Books counted = books(traffic);
    std::printf(
        "%s counters: %d kills and a store back from a snapshot; injected %.1f MiB, "
        "lost %.3f MiB, doubled %.3f MiB, worst counter off by %.0f bytes\n",
        GetParam().c_str(), kKills, counted.injected, counted.lost, counted.doubled,
        counted.worstByteError);
    if (cumulative()) {
        EXPECT_LE(counted.worstByteError, 1);
        // Read with a query, never one counter at a time.
        for (const RecordedCall& call : xray_.Calls()) {
            EXPECT_NE(call.method, standin::kGetStatsMethod);
        }
        EXPECT_THAT(daemon.Entries("first reading of this node: counters charged whole"),
                    ::testing::Not(::testing::IsEmpty()));
    } else {
        EXPECT_LE(counted.doubled, 1.0 / kMebibyte);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CountersUnderKillsTest, ::testing::Values("cumulative", "reset"),
                         [](const auto& mode) { return mode.param; });

}  // namespace
}  // namespace skerro::testing
