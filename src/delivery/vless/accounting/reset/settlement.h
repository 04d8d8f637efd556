#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "delivery/vless/accounting/reset/charge_order.h"
#include "delivery/vless/accounting/reset/ledger.h"
#include "delivery/vless/monitor.h"
#include "logger/logger.h"
#include "repository/reset/usage_charges.h"

namespace skerro::delivery::vless {

// Acts on the store's answers to charges: each outcome is logged ("updated bandwidth usage",
// "failed to update bandwidth", or "unsettled usage" for a charge of unknown fate), settled or
// carried in the ledger and told to the monitor, and a
// daily quota found used up is reported to `usedUp`. Safe for concurrent use.
class Settlement {
public:
    using UsedUp = std::function<void(const std::string& uuid)>;

    Settlement(std::shared_ptr<logger::Logger> logger, Ledger& ledger, Monitor& monitor,
               UsedUp usedUp)
        : logger_(std::move(logger)),
          ledger_(ledger),
          monitor_(monitor),
          usedUp_(std::move(usedUp)) {}

    enum class Concluded : std::uint8_t {
        kSettled,          // every charge settled or carried
        kUnknown,          // its fate is unknown: nothing was done
        kAwaitingReplica,  // the store took it, but too few replicas acknowledged it: the
                           // daily quotas it answered were tested, and nothing settled
    };
    // Acts on the answer to `batch`.
    Concluded Conclude(const SentCharges& batch, const repository::BatchCharge& outcome);
    // Names every charge of a batch that can be resolved no more as "unsettled usage", and drops
    // it.
    void GiveUp(const SentCharges& batch, const Error& why);
    // The journal could not hold the batch: it was not sent, and is carried.
    void CarryUnsent(const SentCharges& batch);

private:
    void settle(const ChargeOrder& order, const repository::Charge& outcome);
    // Reports a user whose daily quota the charge found used up.
    void testQuota(const ChargeOrder& order, const repository::Charge& outcome);

    std::shared_ptr<logger::Logger> logger_;
    Ledger& ledger_;
    Monitor& monitor_;
    UsedUp usedUp_;
    std::once_flag scriptsRefusedTold_;
};

}  // namespace skerro::delivery::vless
