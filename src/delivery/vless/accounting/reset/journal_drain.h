#pragma once

#include <memory>

#include "delivery/vless/accounting/reset/charge_stage.h"
#include "delivery/vless/changes/user_changes.h"
#include "delivery/vless/monitor.h"
#include "journal/usage_journal.h"
#include "logger/logger.h"
#include "repository/active_users.h"
#include "repository/reset/usage_charges.h"

namespace skerro::delivery::vless {

// A one-shot step for a node that reads cumulative counters where an earlier run read them with
// reset: what that run left in the usage journal, which the proxy's counters no longer hold, is
// charged once, before the first cycle. At its making it names what cannot be resolved and
// queues the batches sent with no answer (ChargeStage).
class JournalDrain {
public:
    JournalDrain(std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<repository::ActiveUsers> users,
                 std::shared_ptr<repository::UsageCharges> store, UserChanges& changes,
                 Monitor& monitor, std::shared_ptr<journal::UsageJournal> journal)
        : stage_(std::move(logger), std::move(users), std::move(store), changes, monitor,
                 {.journal = std::move(journal)}) {}

    // Charges what was never sent and sends again what was sent with no answer; returns once
    // every batch is answered, or Abandon came. What the store refused stays in the journal for
    // the next start.
    void Run() {
        // Twice: what the store refused at the first try is tried once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            stage_.ChargeCarriedBefore(stage_.Book().BeginCycle());
        }
        stage_.WaitResolved();
    }
    // For the end of the process, from any thread: nothing is sent any more, and what has not
    // settled stays in the journal.
    void Abandon() { stage_.Close(); }

private:
    ChargeStage stage_;
};

}  // namespace skerro::delivery::vless
