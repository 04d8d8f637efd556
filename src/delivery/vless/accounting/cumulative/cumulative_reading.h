#pragma once

#include <array>
#include <atomic>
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
#include "delivery/vless/accounting/reset/journal_drain.h"
#include "delivery/vless/accounting/cumulative/proxy_run.h"
#include "delivery/vless/accounting/quota_removals.h"
#include "delivery/vless/accounting/cumulative/worker_pool.h"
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
// node and run of the proxy (repository::VLess::ChargeCounters).
//
// A cycle asks the proxy for its uptime (which run counts), then for its user counters with a
// few queries, each a share of the users, so that no answer grows with all of them; each share is
// charged in batches, a few in flight at once, before the next is read. A charge sent twice
// charges nothing, and a store that lost recent charges lost the values with them: the next
// cycle charges the difference again. Nothing is kept in the daemon between cycles but the
// proxy's run. What the proxy counted and never reported is lost when it restarts.
class CumulativeReading final : public CounterReading {
public:
    struct Options {
        std::string node{};       // the name of this node's values in the store
        std::size_t workers = 4;  // batches in flight at once
        std::size_t batch = 256;  // charges per batch at most
        // Up to this many active users the counters are read with one query; up to 16 times as
        // many in 22 shares; beyond, in 484.
        std::size_t usersPerQuery = 8192;
        // Told when a new run of the proxy is seen, on the accounting's thread: it has lost its
        // users, which are to be added again.
        std::function<void()> proxyRestarted{};
        // Usage that an earlier run read with reset and kept in its journal: charged before the
        // first cycle, since the proxy's counters no longer hold it.
        std::unique_ptr<JournalDrain> leftover{};
    };

    CumulativeReading(std::shared_ptr<const Config> config, std::shared_ptr<logger::Logger> logger,
                      std::shared_ptr<repository::ActiveUsers> users,
                      std::shared_ptr<repository::CounterCharges> store, ProxyApi& proxy,
                      UserChanges& changes, Monitor& monitor, Options options);

    // Charges the leftover usage, if any.
    void Begin() override;
    void RunCycle() override;
    void Finish() override {}
    void EndReads() override;
    // Nothing is kept: what this run read and did not charge, the next run reads again. Leftover
    // usage not charged yet stays in its journal.
    void Abandon() override;

private:
    struct Tally;
    // One user's two counters as a query answered them.
    static constexpr std::size_t kUuidLength = 36;
    struct Counted {
        std::array<char, kUuidLength> uuid{};
        std::int64_t uplink = 0;
        std::int64_t downlink = 0;
    };

    // Reads the user counters that `pattern` selects; none when the proxy cannot answer.
    std::vector<Counted> read(std::string_view pattern);
    // The run of the proxy now; none when its uptime cannot be read.
    std::optional<ProxyRun::Seen> seeProxy(Tally& tally);
    // Reads the counters that `pattern` selects and charges them.
    void readAndCharge(std::string_view pattern, std::int64_t proxyStart, Tally& tally);
    void charge(std::vector<repository::CounterCharge> batch, std::int64_t proxyStart,
                Tally& tally);
    void settle(const repository::CounterCharge& charge, const repository::CounterOutcome& outcome);
    // Logs what the cycle found once: a first reading, a new run, charges that failed.
    void report(const Tally& tally);

    std::shared_ptr<const Config> config_;
    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::ActiveUsers> users_;
    std::shared_ptr<repository::CounterCharges> store_;
    ProxyApi& proxy_;
    Monitor& monitor_;
    const std::string node_;
    const std::size_t batch_;
    const std::size_t usersPerQuery_;
    const std::function<void()> proxyRestarted_;
    std::mutex leftoverLock_;
    std::unique_ptr<JournalDrain> leftover_;
    QuotaRemovals removals_;
    ProxyRun run_;
    bool readsFailing_ = false;  // the last reading failed: told once until one works
    std::atomic<bool> readsEnded_ = false;
    WorkerPool pool_;  // last: its work uses everything above
};

}  // namespace skerro::delivery::vless
