#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "repository/reset/usage_charges.h"

// Charges of cumulative counters: the store keeps, per node, the counter values each user's
// charges reached, and a charge is the difference, committed together with the new values, by
// the one daemon that holds the node.
namespace skerro::repository {

// Which run of the proxy counted: the machine's boot and the run's start on its boot clock, which
// no time sync steps; the start on the wall clock too, for a node's values kept before runs were
// told this way. A daemon names each run it sees with a token of its own, and the token of the run
// it saw end before it: a run it saw begin is a new one to the store, however like the last it
// looks.
struct ProxyRunId {
    std::string boot;            // the machine's boot id
    std::int64_t start = 0;      // seconds on the boot clock
    std::int64_t wallStart = 0;  // seconds since the epoch
    std::string token{};         // this run, as the daemon that read it names it
    std::string after{};         // the run the daemon saw end before this one; empty: none
};

// The proxy's own figures that only grow within one of its runs (since its start): one of them
// lower than a reading before means a new run, however soon after the last.
struct RunFigures {
    std::uint64_t numGc = 0;
    std::uint64_t totalAlloc = 0;
    std::uint64_t mallocs = 0;
    std::uint64_t frees = 0;

    // Whether none is lower than in `earlier`.
    bool NoneLowerThan(const RunFigures& earlier) const {
        return numGc >= earlier.numGc && totalAlloc >= earlier.totalAlloc &&
               mallocs >= earlier.mallocs && frees >= earlier.frees;
    }
};

// The reading that a batch of charges comes from.
struct NodeReading {
    std::string instance;  // the daemon that read, which must hold the node
    ProxyRunId run;
    RunFigures figures;
    std::int64_t readAt = 0;  // when, in milliseconds on the boot clock
};

// The counter values of one user read from the proxy, for a cumulative charge: what the user's
// charges reach once this one is applied.
struct CounterCharge {
    std::string id;   // the dashed UUID, for the log
    std::string key;  // the user key
    std::int64_t uplink = 0;
    std::int64_t downlink = 0;
};

// The outcome of one user's cumulative charge.
struct CounterOutcome {
    enum class Kind : std::uint8_t {
        kNothing,    // the values charged up to were reached already: no traffic since
        kNotStored,  // the user is not in the stored users: not charged, the values kept
        kCharged,    // `usage` charged to both quota counters, the values kept
        kRefused,    // a quota counter refused `usage`: nothing charged, nothing kept
        kBase,       // the node's values were lost: the values kept as the base, `usage` (all
                     // they hold) not charged
    };
    Kind kind = Kind::kNothing;
    double usage = 0;  // mebibytes charged, refused, or left uncharged
    // The daily quota left after the charge; at a refusal, the daily quota as it stands. None
    // when the field is missing or cannot be read.
    std::optional<double> dailyLeft{};
    std::optional<Error> error{};  // why it was refused, or why the daily quota cannot be read
    bool whole = false;  // charged: no values were kept for the user, so all it counted
};

// What the store found of the node as a batch came.
enum class NodeFound : std::uint8_t {
    kSameRun,      // values of this run of the proxy
    kFirst,        // never read: its counters charged whole
    kNewRun,       // values of another run of the proxy: dropped, the new run charged whole
    kValuesLost,   // read before, but its values are gone: the reading is the base
};

// The outcome of a batch of cumulative charges.
struct CounterBatch {
    // One per charge, in order; empty when `failed` is set, or the batch was not applied.
    std::vector<CounterOutcome> outcomes{};
    // The store did not answer, or refused the whole batch: nothing of it may have been kept,
    // and a later reading charges it again.
    std::optional<Error> failed{};
    // Another daemon holds the node (its instance); nothing was applied.
    std::optional<std::string> heldBy{};
    // The store kept a later reading of this run: nothing was applied.
    bool stale = false;
    NodeFound found = NodeFound::kSameRun;
    // Users whose value was lower than the one kept, within one run: charged whole.
    std::size_t wentBack = 0;
    // The batches applied to the node's record so far, this one included. Lower than a count
    // answered before: the store lost writes it had confirmed (a restart from an older snapshot,
    // a failover to a lagging replica), and the values of those charges with them.
    std::uint64_t applied = 0;
    // With Sentinels: how many replicas took the batch before the store answered.
    std::optional<ReplicaAcknowledgement> replicas{};
};

// Whether a daemon holds a node: who, when another does.
struct NodeHold {
    bool held = false;
    std::string holder{};  // the instance that holds it, when another does
};

// A node's values as a node that reads counters with reset finds them, left by a run that read
// them as cumulative.
struct KeptValues {
    std::string node;
    ProxyRunId run;
    std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> reached;
};

// Where charges of cumulative counters go.
class CounterCharges {
public:
    virtual ~CounterCharges() = default;
    // Charges, for each of `charges`, the traffic its counters counted since the values the
    // node's charges last reached, and keeps the new values and the reading, as one atomic step
    // of the store, so that a charge sent again charges nothing and a store that lost recent
    // writes lost the matching values with them. Applied only for the daemon that holds the node,
    // only for a reading no older than the one kept, and only to stored users. Values of another
    // run (the run, or a figure lower than kept) are dropped and the new run counted whole; values
    // lower than kept within one run count whole too; a node read before whose values are gone
    // takes this reading as its base, charging nothing.
    virtual CounterBatch ChargeCounters(std::string_view node, const NodeReading& reading,
                                        std::span<const CounterCharge> charges) = 0;
    // Takes or renews the node for `instance` for `lease`; or, when another instance holds it,
    // takes it only when that one is `replacing` (a daemon of this machine that has ended).
    virtual Result<NodeHold> HoldNode(std::string_view node, std::string_view instance,
                                      std::chrono::milliseconds lease,
                                      std::string_view replacing) = 0;
    // Lets the node go, when `instance` holds it.
    virtual Status ReleaseNode(std::string_view node, std::string_view instance) = 0;
};

// What a node that reads counters with reset needs of the values a cumulative run left.
class KeptCounters {
public:
    virtual ~KeptCounters() = default;
    // The values kept for `node`; with an empty `node`, for the node whose last reading was of
    // the proxy's run `run` (few nodes: each record is looked at). None when there are none.
    virtual Result<std::optional<KeptValues>> FindKeptValues(std::string_view node,
                                                             const ProxyRunId& run) = 0;
    // Removes the node's values, record and lease: a later switch to cumulative counters finds
    // none, and charges the counters whole.
    virtual Status ForgetNode(std::string_view node) = 0;
};

}  // namespace skerro::repository
