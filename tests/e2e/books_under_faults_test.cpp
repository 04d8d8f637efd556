// The books of the built daemon charging traffic while its store connection, the store and the
// daemon itself fail at the moment a charge is on its way. Each batch of charges carries an
// identity that the store applies at most once, and a batch whose answer never came is sent
// again until it comes. With the journal, every byte put into the proxy's counters must end
// charged exactly once to both quota counters of its user, or unread in the proxy. Without it,
// only what a stop takes from memory may be lost, and it must be named in a log line ("unsettled
// usage", "failed to update bandwidth"). Nothing is ever charged twice, and a user's two
// counters stay equal.
//
// With cumulative counters the proxy's counters are never reset, and the store keeps beside each
// charge the counter values it reaches: every byte ends charged exactly once, whatever befalls,
// and nothing is left to name. A restart of the proxy, whose counters start again, is named in a
// line of its own.
//
// Each fault is struck while a charge is held in the relay in front of the store, so that it
// lands when the daemon has usage in flight, not at random. A kill lands only once the cycle's
// counter reads are over: a count read and reset by the proxy but not yet in the daemon's
// journal is lost with the process, and nothing can name it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemon.h"
#include "tests/e2e/proxy_restart_support.h"
#include "tests/e2e/supervised_daemon.h"
#include "tests/support/log_lines.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"
#include "tests/support/temp_directory.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

constexpr int kUsers = 40;
// Both counters of every user at the start, in MiB: far from running out, so that no user is
// taken out of the proxy for a used-up quota.
constexpr double kQuotaAtStart = 1'000'000;
constexpr const char* kQuotaAtStartText = "1000000";
constexpr const char* kCycle = "500ms";
// How long a supervisor waits before it starts the daemon again.
constexpr auto kRestartPause = 300ms;
// The bound of a stop, and a margin for it.
constexpr auto kStopBound = 5s;
constexpr auto kStopMargin = 5s;

constexpr const char* kCharged = "updated bandwidth usage";
constexpr const char* kUnsettled = "unsettled usage";
constexpr const char* kFailedCharge = "failed to update bandwidth";
constexpr const char* kProxyRestarted =
    "proxy restarted: what it counted since the last cycle is lost";

// How the daemon reads the proxy's counters, and keeps what it read.
enum class Mode : std::uint8_t {
    kJournal,     // with reset, the usage journal on
    kNoJournal,   // with reset, no journal
    kCumulative,  // cumulative counters
};
// What every charge sends to the store, and nothing else does: the relay holds a charge there.
constexpr const char* kChargeCommand = "EVAL";
// The amounts are whole mebibytes; the store adds them as floating point numbers.
constexpr double kFloatingError = 1e-6;

// What is done to the daemon, its store connections or the store while a charge is held in the
// relay, on its way to the store.
enum class Fault {
    kCutBeforeTheStore,    // the connection is cut; the store never sees the charge
    kCutTheAnswer,         // the store applies the charge; the answer is lost with the connection
    kRefused,              // every command connection cut, new ones refused for a while
    kStalled,              // nothing moves for a while, then the charge and its answer go on
    kStopInTime,           // SIGTERM; the answer comes within the bound of the stop
    kStopPastTheBound,     // SIGTERM; the charge is held past the bound, then cut
    kKillBeforeTheStore,   // SIGKILL; the charge is then cut
    kKillAfterTheStore,    // SIGKILL; the charge then reaches the store
    kKillBeforeTheAnswer,  // the store applies the charge; SIGKILL before its answer arrives
    kStoreRestarted,       // the store is killed and started again: the subscription breaks,
                           // and is made again
    // The store applies the charge, and is killed before its answer arrives, then started
    // again: its append-only file keeps what it applied.
    kStoreRestartedBeforeTheAnswer,
    kEverythingCut,  // every connection cut, the subscription's too
    // The store applies the charge; its answer is lost with the connection, and the network
    // delivers the charge to the store a second time.
    kDuplicated,
};

const char* nameOf(Fault fault) {
    switch (fault) {
        case Fault::kCutBeforeTheStore:
            return "cut before the store";
        case Fault::kCutTheAnswer:
            return "answer cut";
        case Fault::kRefused:
            return "refused";
        case Fault::kStalled:
            return "stalled";
        case Fault::kStopInTime:
            return "stop in time";
        case Fault::kStopPastTheBound:
            return "stop past the bound";
        case Fault::kKillBeforeTheStore:
            return "kill before the store";
        case Fault::kKillAfterTheStore:
            return "kill after the store";
        case Fault::kKillBeforeTheAnswer:
            return "kill before the answer";
        case Fault::kStoreRestarted:
            return "store restarted";
        case Fault::kStoreRestartedBeforeTheAnswer:
            return "store restarted before the answer";
        case Fault::kEverythingCut:
            return "everything cut";
        case Fault::kDuplicated:
            return "duplicated";
    }
    return "";
}

// The users given traffic while the store refuses connections.
bool isRefusedUser(int n) { return n % 2 == 1; }

bool isKill(Fault fault) {
    return fault == Fault::kKillBeforeTheStore || fault == Fault::kKillAfterTheStore ||
           fault == Fault::kKillBeforeTheAnswer;
}

const std::vector<Fault> kFaults = {
    Fault::kCutBeforeTheStore,
    Fault::kDuplicated,
    Fault::kKillBeforeTheStore,
    Fault::kStoreRestartedBeforeTheAnswer,
    Fault::kCutTheAnswer,
    Fault::kKillBeforeTheAnswer,
    Fault::kRefused,
    Fault::kStopInTime,
    Fault::kKillAfterTheStore,
    Fault::kStalled,
    Fault::kStoreRestarted,
    Fault::kDuplicated,
    Fault::kEverythingCut,
    Fault::kStopPastTheBound,
    Fault::kKillBeforeTheAnswer,
    Fault::kStoreRestartedBeforeTheAnswer,
    Fault::kCutTheAnswer,
    Fault::kKillBeforeTheStore,
    Fault::kCutBeforeTheStore,
    Fault::kStopInTime,
    Fault::kKillAfterTheStore,
    Fault::kStalled,
    Fault::kRefused,
};

// The usage in entries, in MiB, by UUID.
std::map<std::string, double> usageByUser(const std::vector<std::string>& entries) {
    std::map<std::string, double> usage;
    for (const std::string& entry : entries) {
        usage[LogField(entry, "uuid").value_or("")] +=
            std::strtod(LogField(entry, "usage").value_or("").c_str(), nullptr);
    }
    return usage;
}

double of(const std::map<std::string, double>& amounts, const std::string& uuid) {
    auto found = amounts.find(uuid);
    return found == amounts.end() ? 0 : found->second;
}

double sum(const std::map<std::string, double>& amounts) {
    double total = 0;
    for (const auto& [uuid, amount] : amounts) total += amount;
    return total;
}

class BooksUnderFaultsTest : public ::testing::Test {
protected:
    void SetUp() override { StoreUsers(redis_, 1, kUsers, kQuotaAtStartText); }

    // Runs the daemon, reading its counters as `mode` says, through every fault that leaves
    // something to name, then settles and checks the books.
    void RunThroughTheFaults(Mode mode) {
        mode_ = mode;
        auto environment = DaemonEnvironment(store_.Address(), xray_.Address(), kCycle);
        environment.push_back("STORAGE_JOURNAL=" +
                              (mode == Mode::kJournal ? scratch_.File("usage") : ""));
        if (mode == Mode::kCumulative) {
            environment.insert(environment.end(), {"VLESS_COUNTERS=cumulative", "VLESS_NODE=n1"});
        }
        daemon_ = std::make_unique<SupervisedDaemon>(environment, kRestartPause);

        int struck = 0;
        for (Fault fault : kFaults) {
            // Without a journal a kill loses what the daemon holds, by design, without a word.
            if (mode == Mode::kNoJournal && isKill(fault)) continue;
            SCOPED_TRACE(nameOf(fault));
            ASSERT_NO_FATAL_FAILURE(strike(fault));
            ++struck;
        }
        if (mode == Mode::kCumulative) {
            ASSERT_NO_FATAL_FAILURE(restartTheProxy());
        }
        ASSERT_NO_FATAL_FAILURE(settle());
        checkBooks(struck);
    }

private:
    // Puts whole mebibytes into the proxy's counters of most users, different each round; only
    // into those of the refused users with `refusedOnly`.
    void inject(bool refusedOnly = false) {
        ++round_;
        for (int n = 1; n <= kUsers; ++n) {
            if (refusedOnly && !isRefusedUser(n)) continue;
            const std::int64_t uplink = (n + round_) % 3 * kMebibyte;
            const std::int64_t downlink = (n * 7 + round_) % 4 == 0 ? 0 : 2 * kMebibyte;
            if (uplink + downlink == 0) continue;
            xray_.AddTraffic(UserEmail(n), uplink, downlink);
            injected_[n] += uplink + downlink;
        }
    }

    // Holds the next charge that goes to the store, with traffic put in for it.
    void holdACharge() {
        store_.HoldAt(kChargeCommand);
        inject();
        ASSERT_TRUE(store_.WaitHeld(30s));
    }

    // Waits until the counter reads of the cycle in progress are over: none for a while. The
    // cycle cannot end, nor another begin, while one of its charges is held.
    void awaitCounterReadsDone() {
        xray_.ClearCalls();
        auto reads = [&] {
            std::size_t count = 0;
            for (const auto& call : xray_.Calls()) {
                count += call.method == standin::kGetStatsMethod ||
                         call.method == standin::kQueryStatsMethod;
            }
            return count;
        };
        std::size_t seen = reads();
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quietSince < 300ms) {
            std::this_thread::sleep_for(20ms);
            if (const std::size_t now = reads(); now != seen) {
                seen = now;
                quietSince = std::chrono::steady_clock::now();
            }
        }
    }

    // The run in progress, which sent the held charge.
    std::size_t currentRun() const { return daemon_->Runs() - 1; }

    std::size_t resubscriptions() const {
        return daemon_->Entries("subscribed to events again").size();
    }

    // The daemon rides through a broken subscription: the same run subscribes again.
    void expectSubscribedAgain(std::size_t run, std::size_t before) {
        EXPECT_TRUE(Eventually([&] { return resubscriptions() > before; }));
        EXPECT_EQ(currentRun(), run);
        EXPECT_EQ(daemon_->WaitForEnd(run, 0ms), std::nullopt);
    }

    void strike(Fault fault) {
        ASSERT_NO_FATAL_FAILURE(holdACharge());
        switch (fault) {
            case Fault::kCutBeforeTheStore:
                store_.ReleaseHeld(Relay::Release::kCut);
                break;
            case Fault::kCutTheAnswer:
                store_.ReleaseHeld(Relay::Release::kLoseTheAnswer);
                break;
            case Fault::kDuplicated:
                store_.ReleaseHeld(Relay::Release::kDuplicate);
                EXPECT_TRUE(store_.WaitAnswered(10s));
                break;
            case Fault::kRefused:
                store_.Refuse(true);
                store_.CutAll("SUBSCRIBE");
                inject(true);
                std::this_thread::sleep_for(2s);
                store_.Refuse(false);
                break;
            case Fault::kStalled:
                store_.Stall(true);
                store_.ReleaseHeld(Relay::Release::kDeliver);
                inject();
                std::this_thread::sleep_for(1500ms);
                store_.Stall(false);
                break;
            case Fault::kStopInTime: {
                const auto run = daemon_->Signal(SIGTERM);
                ASSERT_TRUE(run);
                std::this_thread::sleep_for(300ms);
                store_.ReleaseHeld(Relay::Release::kDeliver);
                EXPECT_EQ(daemon_->WaitForEnd(*run, kStopBound), 0);
                break;
            }
            case Fault::kStopPastTheBound: {
                const auto run = daemon_->Signal(SIGTERM);
                ASSERT_TRUE(run);
                EXPECT_EQ(daemon_->WaitForEnd(*run, kStopBound + kStopMargin), 0);
                store_.ReleaseHeld(Relay::Release::kCut);
                break;
            }
            case Fault::kKillBeforeTheStore:
            case Fault::kKillAfterTheStore: {
                awaitCounterReadsDone();
                const auto run = daemon_->Signal(SIGKILL);
                ASSERT_TRUE(run);
                EXPECT_EQ(daemon_->WaitForEnd(*run, 10s), 128 + SIGKILL);
                store_.ReleaseHeld(fault == Fault::kKillBeforeTheStore ? Relay::Release::kCut
                                                                       : Relay::Release::kDeliver);
                break;
            }
            case Fault::kKillBeforeTheAnswer: {
                awaitCounterReadsDone();
                store_.ReleaseHeld(Relay::Release::kSwallowTheAnswer);
                ASSERT_TRUE(store_.WaitAnswered(10s));
                const auto run = daemon_->Signal(SIGKILL);
                ASSERT_TRUE(run);
                EXPECT_EQ(daemon_->WaitForEnd(*run, 10s), 128 + SIGKILL);
                break;
            }
            case Fault::kStoreRestarted: {
                awaitCounterReadsDone();
                const std::size_t run = currentRun();
                const std::size_t subscribed = resubscriptions();
                redis_.Stop();
                store_.ReleaseHeld(Relay::Release::kCut);
                redis_.Start();
                expectSubscribedAgain(run, subscribed);
                break;
            }
            case Fault::kStoreRestartedBeforeTheAnswer: {
                awaitCounterReadsDone();
                const std::size_t run = currentRun();
                store_.ReleaseHeld(Relay::Release::kSwallowTheAnswer);
                ASSERT_TRUE(store_.WaitAnswered(10s));
                const std::size_t subscribed = resubscriptions();
                redis_.Stop();
                redis_.Start();
                expectSubscribedAgain(run, subscribed);
                break;
            }
            case Fault::kEverythingCut: {
                awaitCounterReadsDone();
                const std::size_t run = currentRun();
                const std::size_t subscribed = resubscriptions();
                store_.CutAll();
                expectSubscribedAgain(run, subscribed);
                break;
            }
        }
    }

    // Whether everything injected is charged to the total counters (cumulative counters, whose
    // reads leave the proxy's counters as they are).
    bool allCharged() const {
        const auto total = CliPairs(redis_.Cli({"HGETALL", "proxy_quota_left"}));
        for (int n = 1; n <= kUsers; ++n) {
            const auto found = total.find(UserKey(n));
            const double charged =
                found == total.end() ? 0 : kQuotaAtStart - std::stod(found->second);
            const auto injected = injected_.find(n);
            const double due =
                injected == injected_.end() ? 0 : static_cast<double>(injected->second) / kMebibyte;
            if (std::abs(charged - due) > kFloatingError) return false;
        }
        return true;
    }

    // Waits until every counter is charged, then restarts the proxy, which comes back with its
    // counters at zero: the daemon names the restart, and charges what the new run counts.
    void restartTheProxy() {
        ASSERT_TRUE(Eventually([&] { return allCharged(); }, 30s));
        const std::size_t named = daemon_->Entries(kProxyRestarted).size();
        xray_.Stop();
        xray_.Start();
        inject();
        EXPECT_TRUE(Eventually([&] { return daemon_->Entries(kProxyRestarted).size() > named; }));
    }

    // With no fault any more, lets every counter be read and what was read be charged, then
    // stops the daemon.
    void settle() {
        ASSERT_TRUE(Eventually(
            [&] {
                if (mode_ == Mode::kCumulative) return allCharged();
                for (int n = 1; n <= kUsers; ++n) {
                    if (xray_.Counter(UplinkCounter(UserEmail(n))).value_or(0) != 0 ||
                        xray_.Counter(DownlinkCounter(UserEmail(n))).value_or(0) != 0) {
                        return false;
                    }
                }
                return true;
            },
            30s));
        // A cycle more charges what the last reads and refusals left.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(daemon_->Stop(kStopBound + kStopMargin), 0);
        // The last run ends with everything settled: nothing kept, nothing named.
        EXPECT_THAT(daemon_->LastRunEntries(mode_ == Mode::kJournal
                                                ? "usage kept in the journal for the next start"
                                                : kUnsettled),
                    IsEmpty());
    }

    void checkBooks(int struck) {
        const bool cumulative = mode_ == Mode::kCumulative;
        const bool nothingToName = mode_ != Mode::kNoJournal;
        const auto charged = usageByUser(daemon_->Entries(kCharged));
        const auto unsettled = usageByUser(daemon_->Entries(kUnsettled));
        const auto failed = usageByUser(daemon_->Entries(kFailedCharge));
        const auto daily = CliPairs(redis_.Cli({"HGETALL", "proxy_daily_quota_left"}));
        const auto total = CliPairs(redis_.Cli({"HGETALL", "proxy_quota_left"}));
        double injectedAll = 0, chargedAll = 0, unreadAll = 0, lostAll = 0, doubledAll = 0;
        for (int n = 1; n <= kUsers; ++n) {
            SCOPED_TRACE("user " + std::to_string(n));
            const std::string uuid = UserUUID(n);
            const double injected = static_cast<double>(injected_[n]) / kMebibyte;
            // Cumulative counters are never reset: they hold what was charged.
            const double unread =
                cumulative ? 0
                           : static_cast<double>(
                                 xray_.Counter(UplinkCounter(UserEmail(n))).value_or(0) +
                                 xray_.Counter(DownlinkCounter(UserEmail(n))).value_or(0)) /
                                 kMebibyte;
            const double chargedDaily = kQuotaAtStart - std::stod(daily.at(UserKey(n)));
            const double chargedTotal = kQuotaAtStart - std::stod(total.at(UserKey(n)));
            const double named = of(unsettled, uuid) + of(failed, uuid);
            EXPECT_NEAR(chargedDaily, chargedTotal, kFloatingError);
            for (double inStore : {chargedDaily, chargedTotal}) {
                // Negative when charged twice.
                const double lost = injected - inStore - unread;
                EXPECT_GE(lost, -kFloatingError) << "charged twice";
                if (nothingToName) {
                    EXPECT_LE(lost, kFloatingError) << "lost";
                } else {
                    EXPECT_LE(lost, named + kFloatingError) << "lost without a word";
                }
            }
            // With the journal, every charge of unknown fate is resolved under its identity, and
            // cumulative counters charge it again: nothing is left to name.
            if (nothingToName) {
                EXPECT_LE(of(unsettled, uuid), kFloatingError) << "named unsettled";
            }
            // The daemon's own account: every mebibyte read is charged or named. A charge that
            // certainly did not reach the store is named, then charged with a later one. A
            // cumulative charge whose answer was lost is never logged: the store holds it.
            const double read = injected - unread;
            EXPECT_LE(of(charged, uuid), chargedTotal + kFloatingError)
                << "logged as charged, not in the store";
            if (!cumulative) {
                EXPECT_LE(read - of(charged, uuid), named + kFloatingError)
                    << "lost without a word";
            }
            injectedAll += injected;
            chargedAll += chargedTotal;
            unreadAll += unread;
            lostAll += std::max(0.0, injected - chargedTotal - unread);
            doubledAll += std::max(0.0, chargedTotal + unread - injected);
        }
        // Without the journal, the charge held past the bound of a stop is named. It is lost too,
        // unless it was a batch sent again whose first sending the store had applied: the daemon
        // rides through the store's faults, so such a batch may be on its way at any fault.
        if (!nothingToName) {
            EXPECT_GT(sum(unsettled), 0);
        }
        std::printf(
            "%s: %d faults, %zu runs; injected %.0f MiB, charged %.0f MiB to each counter, "
            "unread in the proxy %.0f MiB, lost %.0f MiB, doubled %.0f MiB; named %.0f MiB in "
            "%zu \"%s\" lines and %.0f MiB in %zu \"%s\" lines\n",
            mode_ == Mode::kCumulative ? "cumulative counters"
            : mode_ == Mode::kJournal  ? "journal on"
                                       : "journal off",
            struck, daemon_->Runs(), injectedAll, chargedAll, unreadAll, lostAll, doubledAll,
            sum(unsettled), daemon_->Entries(kUnsettled).size(), kUnsettled, sum(failed),
            daemon_->Entries(kFailedCharge).size(), kFailedCharge);
    }

    RedisServer redis_{{.appendOnly = true}};
    Relay store_{redis_.Port(), {.delay = 1ms}};
    XrayStandin xray_;
    TempDirectory scratch_{"journal"};
    std::map<int, std::int64_t> injected_;  // bytes by user
    int round_ = 0;
    Mode mode_ = Mode::kJournal;
    std::unique_ptr<SupervisedDaemon> daemon_;  // last: its runs use everything above
};

TEST_F(BooksUnderFaultsTest, WithTheJournalNothingIsLostSilently) {
    RunThroughTheFaults(Mode::kJournal);
}

TEST_F(BooksUnderFaultsTest, WithoutTheJournalEveryLossIsNamed) {
    RunThroughTheFaults(Mode::kNoJournal);
}

TEST_F(BooksUnderFaultsTest, WithCumulativeCountersEveryByteIsChargedOnce) {
    RunThroughTheFaults(Mode::kCumulative);
}

}  // namespace
}  // namespace skerro::testing
