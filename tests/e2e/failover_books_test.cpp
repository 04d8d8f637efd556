// The books of the built daemon (counters read with reset, the journal on) through the store's
// worst days behind Redis Sentinel: a master, a replica and three Sentinels, 200 users, a 1 s
// cycle, and traffic put into the proxy's counters all the while. Each kind of failover is
// struck while charges flow; afterwards every byte put in must be charged exactly once to both
// counters of its user on the new master (lost 0, doubled 0), events published on the new master
// must be carried out, and the accounting cycle must keep ending.
//
// Each trial prints one line of figures. FAILOVER_TRIALS sets the trials per kind (1 by default).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemon.h"
#include "tests/e2e/proxy_restart_support.h"
#include "tests/storage/fake_redis.h"
#include "tests/support/free_port.h"
#include "tests/support/http.h"
#include "tests/support/relay.h"
#include "tests/support/sentinel_group.h"
#include "tests/support/temp_directory.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr int kUsers = 200;
// Users given traffic; the others stay idle, so that a removal leaves no count behind.
constexpr int kTrafficUsers = 180;
// Removed by an event after the move, and added by one.
constexpr int kRemovedUser = kUsers;
constexpr int kAddedUser = kUsers + 1;
constexpr double kQuotaAtStart = 1'000'000;  // MiB: no user runs out
constexpr const char* kQuotaAtStartText = "1000000";
constexpr const char* kCycle = "1s";
// Where the endpoint points: with Sentinels set it is not used, and nothing listens there.
constexpr const char* kUnusedEndpoint = "127.0.0.1:1";
constexpr auto kTrafficBefore = 3s;
constexpr auto kTrafficAfter = 3s;
constexpr auto kInjectionPause = 50ms;
constexpr int kUsersPerInjection = 5;
// The delay on the replica's replication link, each way.
constexpr auto kReplicationDelay = 25ms;
// A stop longer than the cycle's limit (10 s at a 1 s cycle), which /healthz would name if a
// cycle waited on the stopped master; the Sentinels, which judge a master down after 1 s, fail
// over well within it.
constexpr auto kStopLength = 15s;
// How long the master stays cut off from the Sentinels after they have failed over.
constexpr auto kCutAfterTheMove = 2s;
constexpr auto kWait = 60s;
// Between two looks at the daemon's metrics and /healthz: each look runs curl twice.
constexpr auto kSamplePause = 250ms;
// The amounts are whole mebibytes; the store adds them as floating point numbers.
constexpr double kFloatingError = 1e-6;
constexpr const char* kCycleStuck = "the accounting cycle has run for";
// Never demoted by the Sentinels, as a master cut off from them is not.
const std::vector<std::string> kNeverDemoted = {"rename-command SLAVEOF \"\"",
                                                "rename-command REPLICAOF \"\""};

enum class Fault {
    kSentinelFailover,         // SENTINEL FAILOVER while the old master runs
    kKilledWithReplicaBehind,  // the master killed with its replica's link behind
    kStopped,                  // SIGSTOP while the Sentinels fail over, then SIGCONT
    kCutFromSentinels,   // the master cut off from the Sentinels and its replica, not the daemon
    kStaleSentinelFirst  // SENTINEL FAILOVER, a Sentinel naming the old master listed first
};

struct Kind {
    const char* name;
    Fault fault;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

int trialsPerKind() {
    const char* set = std::getenv("FAILOVER_TRIALS");
    return set == nullptr ? 1 : std::max(1, std::atoi(set));
}

// Samples the daemon's metrics and /healthz while it runs: the longest time between two cycle
// ends, and whether a cycle was ever said to be held.
class CycleWatch {
public:
    explicit CycleWatch(std::string listen)
        : listen_(std::move(listen)), thread_([this](std::stop_token stop) { watch(stop); }) {}

    // Cycles ended since the first look.
    long Cycles() const { return cycles_.load(); }
    double LongestGapSeconds() const {
        return std::chrono::duration<double>(Clock::duration(longestGap_.load())).count();
    }
    bool SawStuck() const { return sawStuck_.load(); }

private:
    void watch(const std::stop_token& stop) {
        auto lastEnd = Clock::now();
        while (!stop.stop_requested()) {
            const auto now = Clock::now();
            const std::string value = Metric(listen_, "skerro_cycles_total");
            if (!value.empty()) {
                const long total = std::atol(value.c_str());
                if (!first_) first_ = total;
                if (total - *first_ > cycles_.load()) {
                    cycles_ = total - *first_;
                    lastEnd = now;
                }
            }
            longestGap_ = std::max(longestGap_.load(), (now - lastEnd).count());
            if (HttpGet("http://" + listen_ + "/healthz").body.find(kCycleStuck) !=
                std::string::npos) {
                sawStuck_ = true;
            }
            std::this_thread::sleep_for(kSamplePause);
        }
    }

    const std::string listen_;
    std::optional<long> first_;     // the daemon's count at the first look
    std::atomic<long> cycles_ = 0;  // ended since
    std::atomic<Clock::rep> longestGap_ = 0;
    std::atomic<bool> sawStuck_ = false;
    std::jthread thread_;  // last: it uses everything above
};

// Puts whole mebibytes into the proxy's counters of a few users at a time, round the traffic
// users, until stopped; keeps what it put in.
class Injector {
public:
    explicit Injector(XrayStandin& xray)
        : xray_(xray), thread_([this](std::stop_token stop) { inject(stop); }) {}

    // Stops, and gives bytes by user.
    std::map<int, std::int64_t> Stop() {
        thread_.request_stop();
        thread_.join();
        return injected_;
    }
    bool Failed() const { return failed_; }

private:
    void inject(const std::stop_token& stop) {
        for (int round = 0; !stop.stop_requested(); ++round) {
            for (int k = 0; k < kUsersPerInjection; ++k) {
                const int n = (round * kUsersPerInjection + k) % kTrafficUsers + 1;
                const std::int64_t uplink = (round + k) % 3 * kMebibyte;
                const std::int64_t downlink = kMebibyte;
                try {
                    xray_.AddTraffic(UserEmail(n), uplink, downlink);
                    injected_[n] += uplink + downlink;
                } catch (const std::runtime_error&) {
                    failed_ = true;
                }
            }
            std::this_thread::sleep_for(kInjectionPause);
        }
    }

    XrayStandin& xray_;
    std::map<int, std::int64_t> injected_;
    std::atomic<bool> failed_ = false;
    std::jthread thread_;  // last
};

// One trial: its own store, proxy stand-in and daemon.
class Trial {
public:
    explicit Trial(Fault fault) : fault_(fault), group_(groupOptions(fault)) {
        StoreUsers(group_.Master(), 1, kUsers, kQuotaAtStartText);
        std::vector<std::string> sentinels = group_.SentinelAddresses();
        if (fault_ == Fault::kStaleSentinelFirst) {
            stale_.emplace(FakeRedis::StaleSentinel(group_.Master().Port()));
            sentinels.insert(sentinels.begin(), stale_->Address());
        }
        std::string addresses;
        for (const std::string& address : sentinels) {
            addresses += (addresses.empty() ? "" : ",") + address;
        }
        auto environment = DaemonEnvironment(kUnusedEndpoint, xray_.Address(), kCycle);
        environment.insert(
            environment.end(),
            {"STORAGE_SENTINEL_ADDRESSES=" + addresses,
             "STORAGE_SENTINEL_MASTER=" + std::string(SentinelGroup::kMaster),
             "STORAGE_JOURNAL=" + scratch_.File("usage"), "METRICS_LISTEN=" + metrics_});
        daemon_.emplace(environment);
    }

    void Run(const std::string& name) {
        ASSERT_TRUE(daemon_->WaitFor("ready to accept vless connections...", 1, kWait))
            << daemon_->Process().Output();
        if (fault_ == Fault::kKilledWithReplicaBehind) {
            ASSERT_NO_FATAL_FAILURE(delayReplication());
        }
        {
            CycleWatch cycles(metrics_);
            Injector injector(xray_);
            std::this_thread::sleep_for(kTrafficBefore);
            const auto struck = Clock::now();
            ASSERT_NO_FATAL_FAILURE(strike(cycles));
            faultSeconds_ = std::chrono::duration<double>(Clock::now() - struck).count();
            const auto published = Clock::now();
            const bool eventsCarriedOut = carryOutEventsOnTheNewMaster();
            eventsSeconds_ = std::chrono::duration<double>(Clock::now() - published).count();
            std::this_thread::sleep_for(kTrafficAfter);
            injected_ = injector.Stop();
            EXPECT_FALSE(injector.Failed()) << "the stand-in refused traffic";
            const auto stopped = Clock::now();
            settle();
            settleSeconds_ = std::chrono::duration<double>(Clock::now() - stopped).count();
            checkBooks(name, eventsCarriedOut, cycles);
        }
        StopWithStatusZero(*daemon_);
    }

private:
    static SentinelGroup::Options groupOptions(Fault fault) {
        SentinelGroup::Options options;
        if (fault == Fault::kCutFromSentinels || fault == Fault::kStaleSentinelFirst) {
            options.firstMasterConfig = kNeverDemoted;
        }
        options.masterBehindRelay = fault == Fault::kCutFromSentinels;
        return options;
    }

    // Points the replica at the master through a relay that holds its stream a while. Set only
    // now: a Sentinel sets a replica that names another master address right, but not before
    // two of its 10 s reports of the replica have passed.
    void delayReplication() {
        replication_.emplace(group_.Master().Port(), Relay::Options{.delay = kReplicationDelay});
        group_.Replica().Cli({"REPLICAOF", "127.0.0.1", std::to_string(replication_->Port())});
        ASSERT_TRUE(Eventually([&] {
            const std::string info = group_.Replica().Cli({"INFO", "replication"});
            return info.find("master_link_status:up") != std::string::npos &&
                   info.find("master_port:" + std::to_string(replication_->Port())) !=
                       std::string::npos;
        }));
    }

    void strike(const CycleWatch& cycles) {
        switch (fault_) {
            case Fault::kSentinelFailover:
            case Fault::kStaleSentinelFirst:
                group_.Failover();
                break;
            case Fault::kKilledWithReplicaBehind:
                // Still behind the relay: the Sentinels have not set it right meanwhile.
                ASSERT_THAT(group_.Replica().Cli({"INFO", "replication"}),
                            HasSubstr("master_port:" + std::to_string(replication_->Port())));
                group_.KillMaster();
                break;
            case Fault::kStopped: {
                RedisServer& old = group_.Master();
                const auto stoppedAt = Clock::now();
                old.Signal(SIGSTOP);
                group_.AwaitFailover();
                // The cycle goes on while the old master is still stopped.
                const long moved = cycles.Cycles();
                EXPECT_TRUE(Eventually([&] { return cycles.Cycles() >= moved + 2; },
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           kStopLength - (Clock::now() - stoppedAt))))
                    << "the cycle did not end while the old master was stopped";
                std::this_thread::sleep_until(stoppedAt + kStopLength);
                old.Signal(SIGCONT);
                break;
            }
            case Fault::kCutFromSentinels: {
                Relay& relay = group_.MasterRelay();
                // The daemon's connections, each opened with HELLO, stay; the Sentinels' and the
                // replica's end, and no new connection is let in until the move is over.
                relay.Refuse(true);
                relay.CutAll("HELLO");
                // Still connected: the daemon alone speaks RESP3 to the store.
                EXPECT_THAT(group_.Master().Cli({"CLIENT", "LIST"}), HasSubstr(" resp=3"));
                group_.AwaitFailover();
                std::this_thread::sleep_for(kCutAfterTheMove);
                relay.Refuse(false);
                break;
            }
        }
    }

    // Adds a user and removes one through events published on the master the Sentinels name
    // now; whether the proxy's inbound shows both.
    bool carryOutEventsOnTheNewMaster() {
        RedisServer& next = group_.Master();
        next.Cli({"HSET", "proxy_daily_quota_left", UserKey(kAddedUser), kQuotaAtStartText});
        next.Cli({"HSET", "proxy_quota_left", UserKey(kAddedUser), kQuotaAtStartText});
        next.Cli({"SADD", "vless_users", UserKey(kAddedUser)});
        next.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(kAddedUser)});
        next.Cli({"SREM", "vless_users", UserKey(kRemovedUser)});
        next.Cli({"PUBLISH", "proxy_events", "vless_down_" + UserKey(kRemovedUser)});
        return Eventually(
            [&] {
                const auto emails = xray_.Emails();
                const auto has = [&](int n) {
                    return std::find(emails.begin(), emails.end(), UserEmail(n)) != emails.end();
                };
                return has(kAddedUser) && !has(kRemovedUser);
            },
            kWait);
    }

    double unreadMiB(int n) const {
        return static_cast<double>(xray_.Counter(UplinkCounter(UserEmail(n))).value_or(0) +
                                   xray_.Counter(DownlinkCounter(UserEmail(n))).value_or(0)) /
               kMebibyte;
    }

    double chargedMiB(const std::map<std::string, std::string>& counters, int n) const {
        const auto found = counters.find(UserKey(n));
        return found == counters.end() ? 0 : kQuotaAtStart - std::stod(found->second);
    }

    double injectedMiB(int n) const {
        const auto found = injected_.find(n);
        return found == injected_.end() ? 0 : static_cast<double>(found->second) / kMebibyte;
    }

    // Waits until every count is read from the proxy and charged on the master; a fault shows
    // as a wait that ends without it, and in the books.
    void settle() {
        Eventually(
            [&] {
                const auto total = CliPairs(group_.Master().Cli({"HGETALL", "proxy_quota_left"}));
                for (int n = 1; n <= kTrafficUsers; ++n) {
                    if (unreadMiB(n) != 0 ||
                        std::abs(chargedMiB(total, n) - injectedMiB(n)) > kFloatingError) {
                        return false;
                    }
                }
                return true;
            },
            kWait, 200ms);
    }

    void checkBooks(const std::string& name, bool eventsCarriedOut, const CycleWatch& cycles) {
        const auto daily = CliPairs(group_.Master().Cli({"HGETALL", "proxy_daily_quota_left"}));
        const auto total = CliPairs(group_.Master().Cli({"HGETALL", "proxy_quota_left"}));
        double injected = 0, chargedDaily = 0, chargedTotal = 0, lost = 0, doubled = 0;
        for (int n = 1; n <= kTrafficUsers; ++n) {
            const double unread = unreadMiB(n);
            injected += injectedMiB(n);
            chargedDaily += chargedMiB(daily, n);
            chargedTotal += chargedMiB(total, n);
            for (const double charged : {chargedMiB(daily, n), chargedMiB(total, n)}) {
                const double missing = injectedMiB(n) - charged - unread;
                lost += std::max(0.0, missing);
                doubled += std::max(0.0, -missing);
            }
        }
        std::printf(
            "%s: injected %.0f MiB, charged %.0f MiB daily and %.0f MiB total, lost %.0f MiB and "
            "doubled %.0f MiB over both counters, events carried out %s in %.1f s; fault over "
            "after %.1f s; books settled %.1f s after the traffic; %ld cycles, longest time "
            "between cycle ends %.1f s\n",
            name.c_str(), injected, chargedDaily, chargedTotal, lost, doubled,
            eventsCarriedOut ? "2 of 2" : "not all", eventsSeconds_, faultSeconds_, settleSeconds_,
            cycles.Cycles(), cycles.LongestGapSeconds());
        std::fflush(stdout);
        EXPECT_LE(lost, kFloatingError) << "lost";
        EXPECT_LE(doubled, kFloatingError) << "charged twice";
        EXPECT_GT(injected, 0);
        EXPECT_TRUE(eventsCarriedOut) << "events published on the new master not carried out";
        EXPECT_FALSE(cycles.SawStuck()) << "/healthz said: " << kCycleStuck;
        EXPECT_FALSE(daemon_->Process().WaitForExit(0ms).has_value());
    }

    const Fault fault_;
    SentinelGroup group_;
    XrayStandin xray_;
    TempDirectory scratch_{"journal"};
    const std::string metrics_ = LoopbackAddress(FreePort());
    std::optional<FakeRedis> stale_;
    std::optional<Relay> replication_;
    std::map<int, std::int64_t> injected_;  // bytes by user
    double eventsSeconds_ = 0;              // from their publishing until the inbound shows them
    double faultSeconds_ = 0;
    double settleSeconds_ = 0;  // from the traffic's end until every count is charged // the fault
                                // struck until it is over
    std::optional<Daemon> daemon_;  // last: it uses everything above
};

class FailoverBooksTest : public ::testing::TestWithParam<Kind> {};

TEST_P(FailoverBooksTest, EveryByteChargedOnceAndEventsCarriedOut) {
    const Kind kind = GetParam();
    for (int trial = 1; trial <= trialsPerKind(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Trial(kind.fault).Run(std::string(kind.name) + ", trial " + std::to_string(trial));
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailoverBooksTest,
    ::testing::Values(Kind{"sentinel_failover", Fault::kSentinelFailover},
                      Kind{"master_killed_replica_behind", Fault::kKilledWithReplicaBehind},
                      Kind{"master_stopped", Fault::kStopped},
                      Kind{"master_cut_from_sentinels", Fault::kCutFromSentinels},
                      Kind{"stale_sentinel_first", Fault::kStaleSentinelFirst}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace skerro::testing
