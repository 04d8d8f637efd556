#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/vless/accounting/counter_reading.h"
#include "delivery/vless/accounting/machine.h"
#include "delivery/vless/accounting/cumulative/node_lease.h"
#include "delivery/vless/accounting/proxy_run.h"
#include "delivery/vless/accounting/cumulative/run_counters.h"
#include "delivery/vless/accounting/cumulative/worker_pool.h"
#include "delivery/vless/accounting/quota_removals.h"
#include "delivery/vless/accounting/reset/journal_drain.h"
#include "delivery/vless/changes/user_changes.h"
#include "delivery/vless/config.h"
#include "delivery/vless/monitor.h"
#include "delivery/vless/proxy/proxy_api.h"
#include "logger/logger.h"
#include "repository/active_users.h"
#include "repository/cumulative/counter_charges.h"

namespace skerro::delivery::vless {

// Reads the proxy's counters without resetting them, and charges each user the difference from
// the values its charges last reached, which the store keeps beside the quota counters for this
// node (repository::CounterCharges), written by the one daemon that holds the node (NodeLease).
//
// A cycle asks the proxy for its figures (which run counts), reads every user's counters with one
// query, whose answer is read from its bytes (ProxyApi::StartQueryCounters), and asks for the
// figures again: a reading during which the proxy started again is dropped, its users added again,
// and the next cycle reads the new run. Then the users whose counters moved since the values the
// store confirmed (RunCounters; everyone after a new run, a batch the store did not take, a store
// that lost confirmed writes, and once an hour) are charged in batches, a few in flight at once.
// A charge sent twice charges nothing, and a store that lost recent charges lost the values with
// them: the next cycle that sends the user charges the difference again. What the proxy counted
// and never reported is lost when it restarts.
class CumulativeReading final : public CounterReading {
public:
    struct Options {
        std::string node{};       // the name of this node's values in the store
        // How long each proxy call may take: past it the cycle reads nothing. Zero: no limit.
        std::chrono::milliseconds callTimeout{};
        std::size_t workers = 4;  // batches in flight at once
        std::size_t batch = 256;  // charges per batch at most
        // Told when a new run of the proxy is seen, on the accounting's thread: it has lost its
        // users, which are to be added again.
        std::function<void()> proxyRestarted{};
        // Usage that an earlier run read with reset and kept in its journal: charged before the
        // first cycle, since the proxy's counters no longer hold it.
        std::unique_ptr<JournalDrain> leftover{};
        // What the store knows this daemon by, when it holds the node.
        Instance instance = ThisInstance();
    };

    // Every user is sent to the store at least this often, so that values a store lost without
    // a word (restored from a backup) are charged again.
    static constexpr std::chrono::hours kEveryoneAtLeast{1};
    // Cycles in a row that read no counters before it is told (CountersUnread).
    static constexpr int kUnreadCyclesTold = 3;

    CumulativeReading(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
                      std::shared_ptr<repository::ActiveUsers> users,
                      std::shared_ptr<repository::CounterCharges> store, ProxyApi& proxy,
                      UserChanges& changes, Monitor& monitor, Options options);

    // Reads the proxy's run, before the users go into it: a restart before the first cycle is
    // one the first cycle sees.
    void Prepare() override;
    // Charges the leftover usage, if any, and takes the node.
    void Begin() override;
    void RunCycle() override;
    void Finish() override {}
    void EndReads() override;
    // Nothing is kept: what this run read and did not charge, the next run reads again. The node
    // is let go. Leftover usage not charged yet stays in its journal.
    void Abandon() override;

private:
    struct Tally;

    // The proxy's figures and the run they belong to; none when they cannot be read.
    std::optional<ProxyRun::Seen> seeProxy();
    // Reads every user's counters into counters_; false when the proxy cannot answer.
    bool read();
    // The proxy started again: what was read of the old run goes.
    void newRun(Tally& tally);
    // Adds again the active users whose last add the proxy did not take.
    void addAwaiting();
    // Whether every user goes to the store in this cycle.
    bool everyoneDue();
    // Sends the store the reading's users: those whose counters moved, or everyone.
    void send(bool everyone, const repository::NodeReading& reading, Tally& tally);
    void charge(std::vector<repository::CounterCharge> batch,
                const repository::NodeReading& reading, Tally& tally);
    void settle(const repository::CounterCharge& charge, const repository::CounterOutcome& outcome,
                Tally& tally);
    // Logs what the cycle found, once.
    void report(const Tally& tally);
    void readFailed(const Error& error);

    std::shared_ptr<const Config> config_;
    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::ActiveUsers> users_;
    std::shared_ptr<repository::CounterCharges> store_;
    ProxyApi& proxy_;
    UserChanges& changes_;
    Monitor& monitor_;
    const std::string node_;
    const std::chrono::milliseconds callTimeout_;
    const std::size_t batch_;
    const std::function<void()> proxyRestarted_;
    std::mutex leftoverLock_;
    std::unique_ptr<JournalDrain> leftover_;
    QuotaRemovals removals_;
    NodeLease lease_;
    ProxyRun run_;
    // Read by the cycle and confirmed by the charge workers, each confirmation to a user the
    // cycle has passed: no entry is read and written at once, and none is added meanwhile.
    RunCounters counters_;
    bool readsFailing_ = false;     // the last reading failed: told once until one works
    int unreadCycles_ = 0;          // cycles in a row that read no counters
    bool everyoneNext_ = true;      // the next cycle sends every user
    bool restartTold_ = false;      // a restart was said, which the store may tell again
    // The batches the store last counted for the node (CounterBatch::applied); written between
    // cycles, read by the batches of one.
    std::uint64_t storeApplied_ = 0;
    std::chrono::steady_clock::time_point everyoneSent_{};
    std::atomic<bool> readsEnded_ = false;
    WorkerPool pool_;  // last: its work uses everything above
};

}  // namespace skerro::delivery::vless
