#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "repository/cumulative/counter_charges.h"
#include "storage/client.h"

// Cumulative charges as the store keeps them: per node, the counter values each user's charges
// reached (`skerro:counters:<node>`), the record of the node's last reading
// (`skerro:node:<node>`), and the lease of the one daemon that writes them
// (`skerro:lease:<node>`). A charge is the difference from the values kept, committed together
// with the new values by one script.
namespace skerro::repository {

// The hash of a node's values: per user key "<uplink> <downlink>", and the time of the last
// reading (field "read"). No expiry: the values must outlive any eviction of volatile keys. It
// holds the users of one run of the proxy: a new run starts it again. (Its field "proxy", the
// run's start on the wall clock, is of the layout before records, and goes at the next charge.)
inline constexpr std::string_view kCounterValuesPrefix = "skerro:counters:";
// The hash of a node's record: its last reading's run (fields boot, start, wall, token), time
// (read), the proxy's figures then (gc, alloc, mallocs, frees), and the time of a reading that
// became the base (base). Kept apart from the values, so that values deleted or evicted are told from a
// node never read.
inline constexpr std::string_view kNodeRecordPrefix = "skerro:node:";
// The node's lease: the instance of the daemon that holds it, expiring unless renewed.
inline constexpr std::string_view kNodeLeasePrefix = "skerro:lease:";

std::string CounterValuesKey(std::string_view node);
std::string NodeRecordKey(std::string_view node);
std::string NodeLeaseKey(std::string_view node);

// How far two readings of one run's start may lie apart: the uptime comes in whole seconds and
// the node's clock is read a moment apart from it.
inline constexpr std::chrono::seconds kProxyStartTolerance{5};

// The charge script, run with EVAL. KEYS: the daily and total quota hashes, the stored users, the
// node's values, record and lease. ARGV: the instance, the run's boot, start and wall start, the
// reading's time, the four figures, the tolerance, the run's token and the token of the run
// before it, then key, uplink and downlink of each charge.
// It answers {{"lease", holder}} for a daemon that does not hold the node, {{"old"}} for a
// reading older than the one kept, or {{found, went back}, then per charge: nil (nothing to
// charge), {"x"} (not a stored user), {"c", usage, daily left, 1 when no values were kept before},
// {"r", usage, daily now or nil, refusal}, or {"b", usage} (kept as the base, not charged)}.
extern const std::string kCounterScript;

// Runs the script over `charges` (followed by the client's wait for replicas) and reads its
// answer.
CounterBatch ChargeCountersWithScript(storage::Client& client, std::string_view node,
                                      const NodeReading& reading,
                                      std::span<const CounterCharge> charges);

// The lease of a node, taken, renewed and let go by the daemon that holds it.
Result<NodeHold> HoldNodeWithScript(storage::Client& client, std::string_view node,
                                    std::string_view instance, std::chrono::milliseconds lease,
                                    std::string_view replacing);
Status ReleaseNodeWithScript(storage::Client& client, std::string_view node,
                             std::string_view instance);

// The values a cumulative run left for `node`, or, with an empty `node`, for the node whose
// record names the run `run`; and their removal (see KeptCounters).
Result<std::optional<KeptValues>> FindKeptValuesIn(storage::Client& client, std::string_view node,
                                                    const ProxyRunId& run);
Status ForgetNodeIn(storage::Client& client, std::string_view node);

}  // namespace skerro::repository
