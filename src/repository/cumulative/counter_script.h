#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "repository/cumulative/counter_charges.h"
#include "storage/client.h"

// Cumulative charges: the store keeps, per node, the counter values each user was last charged
// up to, and a charge is the difference, committed together with the new values.
namespace skerro::repository {

// The hash of a node's values: field "proxy" the start of the proxy's run that counted them
// (seconds since the epoch), and per user key "<uplink> <downlink>". No expiry: the values must
// outlive any eviction of volatile keys. It holds the users of one run of the proxy: a new run
// starts it again.
inline constexpr std::string_view kCounterValuesPrefix = "skerro:counters:";
std::string CounterValuesKey(std::string_view node);

// How far two readings of one run's start may lie apart: the uptime comes in whole seconds and
// the node's clock is read a moment apart from it.
inline constexpr std::chrono::seconds kProxyStartTolerance{5};

// The script, run with EVAL. KEYS: the daily and total quota hashes, the stored users, the node's
// values. ARGV: the proxy's start, the tolerance, then key, uplink and downlink of each charge.
// It answers {{node was empty, proxy changed}, then per charge: nil (nothing to charge), {"x"}
// (not a stored user), {"c", usage, daily left, 1 when no values were kept before}, or
// {"r", usage, daily now or nil, refusal}}.
extern const std::string kCounterScript;

// Runs the script over `charges` and reads its answer.
CounterBatch ChargeCountersWithScript(storage::Client& client, std::string_view node,
                                      std::int64_t proxyStart,
                                      std::span<const CounterCharge> charges);

}  // namespace skerro::repository
