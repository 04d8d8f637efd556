#include "delivery/vless/accounting/reset/settlement.h"

namespace skerro::delivery::vless {

using logger::Err;
using logger::Float;
using logger::Text;

Settlement::Concluded Settlement::Conclude(const SentCharges& batch,
                                           const repository::BatchCharge& outcome) {
    if (outcome.scriptsRefused) {
        std::call_once(scriptsRefusedTold_, [&] {
            logger_->Error("charge script refused, charging without identities",
                           Err(*outcome.scriptsRefused));
        });
    }
    if (outcome.unknown) return Concluded::kUnknown;
    if (outcome.replicas && outcome.replicas->Short()) {
        // A failover now could lose what the store took: the batch stays unsettled until a
        // replica holds it, while its answer already tells who has used up the day.
        for (std::size_t i = 0; i < batch.orders.size(); ++i) {
            testQuota(batch.orders[i], outcome.charges[i]);
        }
        return Concluded::kAwaitingReplica;
    }
    for (std::size_t i = 0; i < batch.orders.size(); ++i) {
        settle(batch.orders[i], outcome.charges[i]);
    }
    monitor_.Carried(ledger_.CarriedUsage());
    return Concluded::kSettled;
}

void Settlement::testQuota(const ChargeOrder& order, const repository::Charge& outcome) {
    // The daily quota left as the store last told it, even when a later command of the charge
    // failed; without it the user stays, and the next charge tests again.
    if (order.quota == QuotaTest::kTest && outcome.dailyLeft && *outcome.dailyLeft <= 0) usedUp_(order.usage.uuid);
}

void Settlement::GiveUp(const SentCharges& batch, const Error& why) {
    for (const ChargeOrder& order : batch.orders) {
        logger_->Error("unsettled usage", Text("uuid", order.usage.uuid),
                       Float("usage", order.usage.usage), Err(why));
        ledger_.Settle(order.usage.id);
        monitor_.Charged(Monitor::Charge::kMaybeApplied, order.usage.usage, &why);
    }
}

void Settlement::CarryUnsent(const SentCharges& batch) {
    // Sent, it could be charged again from the journal after a restart: it waits.
    const Error why("the usage journal could not hold the charge");
    for (const ChargeOrder& order : batch.orders) {
        ledger_.Carry(order.usage.id);
        monitor_.Charged(Monitor::Charge::kNotTaken, order.usage.usage, &why);
    }
    monitor_.Carried(ledger_.CarriedUsage());
}

void Settlement::settle(const ChargeOrder& order, const repository::Charge& outcome) {
    const Ledger::Opened& usage = order.usage;
    if (outcome.error && !outcome.user && !outcome.error->notApplied) {
        // Its fate is unknown, and a charge without an identity cannot be sent again safely.
        logger_->Error("unsettled usage", Text("uuid", usage.uuid), Float("usage", usage.usage),
                       Err(*outcome.error));
        ledger_.Settle(usage.id);
        monitor_.Charged(Monitor::Charge::kMaybeApplied, usage.usage, &*outcome.error);
    } else if (outcome.error) {
        logger_->Error("failed to update bandwidth", Text("uuid", usage.uuid),
                       Float("usage", usage.usage), Err(*outcome.error));
        // Charged again with the user's next charge, unless it was charged and only the
        // read-back failed.
        if (!outcome.user) {
            ledger_.Carry(usage.id);
            monitor_.Charged(Monitor::Charge::kNotTaken, usage.usage, &*outcome.error);
        } else {
            ledger_.Settle(usage.id);
            monitor_.Charged(Monitor::Charge::kApplied, usage.usage, &*outcome.error);
        }
    } else {
        logger_->Debug("updated bandwidth usage", Text("uuid", usage.uuid),
                       Float("usage", usage.usage), Float("quota", outcome.user->DailyQuota));
        ledger_.Settle(usage.id);
        monitor_.Charged(Monitor::Charge::kApplied, usage.usage, nullptr);
    }
    testQuota(order, outcome);
}

}  // namespace skerro::delivery::vless
