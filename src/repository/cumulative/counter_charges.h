#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Charges of cumulative counters: the store keeps, per node, the counter values each user's
// charges reached, and a charge is the difference, committed together with the new values.
namespace skerro::repository {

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
    };
    Kind kind = Kind::kNothing;
    double usage = 0;  // mebibytes charged, or refused
    // The daily quota left after the charge; at a refusal, the daily quota as it stands. None
    // when the field is missing or cannot be read.
    std::optional<double> dailyLeft;
    std::optional<Error> error;  // why it was refused, or why the daily quota cannot be read
    bool whole = false;          // charged: no values were kept for the user, so all it counted
};

// The outcome of a batch of cumulative charges.
struct CounterBatch {
    // One per charge, in order; empty when `failed` is set.
    std::vector<CounterOutcome> outcomes{};
    // The store did not answer, or refused the whole batch: nothing of it may have been kept,
    // and the next reading charges it again.
    std::optional<Error> failed{};
    bool nodeWasEmpty = false;  // no values were stored for the node: its counters charged whole
    bool proxyChanged = false;  // the values stored were of another run of the proxy: dropped
};

// Where charges of cumulative counters go.
class CounterCharges {
public:
    virtual ~CounterCharges() = default;
    // Charges, for each of `charges`, the traffic its counters counted since the values the
    // node's charges last reached, and keeps the new values, as one atomic step of the store,
    // so that a charge sent again charges nothing and a store that lost recent writes lost the
    // matching values with them. `proxyStart` (seconds since the epoch) names the run of the
    // proxy that counted: values of another run, or values lower than those kept, count whole.
    // Only stored users are charged.
    virtual CounterBatch ChargeCounters(std::string_view node, std::int64_t proxyStart,
                                        std::span<const CounterCharge> charges) = 0;
};

}  // namespace skerro::repository
