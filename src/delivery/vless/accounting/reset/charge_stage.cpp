/*
 * Joins the ledger, charger, settlement, resender and removals into one path: a submitted charge
 * goes out in a batch, its answer is settled, and a batch with no answer passes to the resender.
 * Construction ends by taking over the journal, so old batches are queued again before a caller
 * can submit new usage. ChargeCarriedBefore picks up the leftovers of earlier cycles. After Close
 * the ledger lets no further batch be marked as sent.
 */
#include "delivery/vless/accounting/reset/charge_stage.h"

#include <string>
#include <utility>

namespace skerro::delivery::vless {

using logger::Float;
using logger::Text;

namespace {

// Why usage left in the ledger at the end was not charged, for the operator who settles it.
std::string unsettledReason(Ledger::State state, bool journaled) {
    // With a journal, MarkSent marks a batch as sent only after each of its entries is held, so
    // usage the journal lacks was never sent, whatever the state.
    if (journaled) return "not charged: the usage journal could not hold it";
    switch (state) {
        case Ledger::State::kInHand:
            return "not charged: the daemon stopped before it was sent to the store";
        case Ledger::State::kSent:
            return "the daemon stopped before the store answered: it may have been charged";
        case Ledger::State::kCarried:
            return "not charged: the store refused it until the daemon stopped";
    }
    return "";
}

}  // namespace

ChargeStage::ChargeStage(std::shared_ptr<logger::Logger> logger,
                         std::shared_ptr<repository::ActiveUsers> users,
                         std::shared_ptr<repository::UsageCharges> store, UserChanges& changes,
                         Monitor& monitor, Options options)
    : logger_(std::move(logger)),
      ledger_(std::move(options.journal),
              [this](const Error& error) {
                  // Called with the ledger's lock held, as is the callback in takeOverJournal, so
                  // neither may call back into the ledger: its mutex is not recursive.
                  logger_->Error("failed to write usage journal", logger::Err(error));
              }),
      removals_(logger_, std::move(users), changes, monitor),
      settlement_(logger_, ledger_, monitor,
                  [this](const std::string& uuid) { removals_.Remove(uuid); }),
      resender_(logger_, store, ledger_, settlement_, monitor),
      charger_(std::move(store), ledger_, settlement_, resender_, options.charging) {
    takeOverJournal();
}

void ChargeStage::takeOverJournal() {
    ledger_.NameUnsettledAtStart([this](const Ledger::Entry& entry) {
        logger_->Error("unsettled usage", Text("uuid", entry.uuid), Float("usage", entry.usage),
                       logger::Err(Error("the journal was damaged where it told of this usage: "
                                         "it may have been charged")));
    });
    // Usage an earlier run read and never sent, charged before anything else.
    if (const std::size_t users = ledger_.CarriedUsers(); users > 0) {
        logger_->Info("usage left in the usage journal is charged first",
                      logger::Integer("users", static_cast<std::int64_t>(users)),
                      Float("usage", ledger_.CarriedUsage()));
    }
    for (Ledger::SentBatch& batch : ledger_.TakeUnresolvedAtStart()) {
        SentCharges charges{std::move(batch.id), batch.sentAt, {}};
        for (Ledger::Opened& usage : batch.entries) {
            charges.orders.push_back({.usage = std::move(usage), .quota = QuotaTest::kTest});
        }
        resender_.Keep(std::move(charges), Resender::Why::kNoAnswer);
    }
}

void ChargeStage::ChargeCarriedBefore(std::uint64_t cycle) {
    // An entry refused during this cycle is carried under the same number and not reopened: with
    // cycle 5, one carried in 4 goes now, while one carried in 5 waits for a later cycle.
    for (Ledger::Opened& usage : ledger_.ReopenCarriedBefore(cycle)) {
        charger_.Submit({.usage = std::move(usage), .quota = QuotaTest::kSkip});
    }
    charger_.WaitIdle();
}

void ChargeStage::EndCycle() {
    removals_.WaitDone(UserChanges::kHeldCallPatience);
    ledger_.CompactJournal();
}

void ChargeStage::Close() {
    const Ledger::Unsettled unsettled = ledger_.Close();
    if (unsettled.kept > 0) {
        logger_->Info("usage kept in the journal for the next start",
                      logger::Integer("users", static_cast<std::int64_t>(unsettled.kept)));
    }
    // An entry can be counted as kept and still be listed here, with just the part the journal
    // lacks: 7 in hand, of which 5 were journaled before a merge, gives 2.
    for (const Ledger::Entry& entry : unsettled.unheld) {
        logger_->Error("unsettled usage", Text("uuid", entry.uuid), Float("usage", entry.usage),
                       logger::Err(Error(unsettledReason(entry.state, ledger_.Journaled()))));
    }
}

}  // namespace skerro::delivery::vless
