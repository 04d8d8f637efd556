// The accounting loop of the Manager: traffic read from the proxy, charged to the store.
//
// A cycle is a pipeline of two stages that work on many users at once:
//  - the proxy stage: for every user of a copy of the active set, within a window of at most
//    kProxyWindow users in flight, the add again (only while the user is still active), then the
//    uplink and the downlink read with reset, one after another, as asynchronous calls on the one
//    channel. The user's lock is held from before the add until it is answered, so a removal by
//    an event waits for that one call at most, and its own call goes after it.
//  - the store stage (Charger): each counter's value, with what is carried for the user, is
//    entered in the ledger as it arrives, and the user's usage queued; workers send the queued
//    charges in batches, each batch one atomic step of the store under an identity of its own;
//    each outcome is logged and settled or carried, and a user whose daily quota is used up is
//    removed, unless it left the active set meanwhile. A batch whose answer never came is sent
//    again, unchanged, until it comes.
// The cycle ends when both stages are done; ticks that fall due meanwhile are dropped.
//
// A stop (Stop) lets no counter be read any more, lets the usage already read reach the store
// until a deadline, and names in the log what could not.

#include <malloc.h>

#include <utility>

#include "delivery/vless/manager.h"
#include "delivery/vless/requests.h"
#include "delivery/vless/ticker.h"
#include "delivery/vless/usage.h"
#include "delivery/vless/window.h"

namespace skerro::delivery::vless {

using logger::Float;
using logger::Text;

namespace stats = xray::app::stats::command;

namespace {

// How long an end waits for the counter reads in flight, whose values the proxy has reset.
constexpr auto kReadsInFlightWait = std::chrono::seconds(2);

// Why usage left in the ledger at the end was not charged, for the operator who settles it.
std::string unsettledReason(Ledger::State state, bool journaled) {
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

// One cycle's proxy stage.
struct Manager::Pass {
    Pass(std::size_t inFlight, std::uint64_t number) : window(inFlight), cycle(number) {}
    Window window;
    const std::uint64_t cycle;  // the ledger's number of it
};

// One user's visit in a cycle, shared by the completions of its calls.
struct Manager::Visit {
    std::string uuid;
    std::string email;
    bool active = false;
    UserLocks::Hold hold;
    // In the ledger from the first counter's value on, so that an end loses no value read.
    std::optional<Ledger::Opened> usage;
};

void Manager::takeOverJournal() {
    ledger_.NameUnsettledAtStart([this](const Ledger::Entry& entry) {
        logger_->Error("unsettled usage", Text("uuid", entry.uuid), Float("usage", entry.usage),
                       logger::Err(Error(entry.doubtful
                                             ? "the journal was damaged where it told of this "
                                               "usage: it may have been charged"
                                             : "the charge may have reached the store before "
                                               "the daemon ended: it is not charged again")));
    });
    for (Ledger::SentBatch& batch : ledger_.TakeUnresolvedAtStart()) {
        charger_.Resend(std::move(batch));
    }
}

void Manager::CollectBandwidth() {
    // What an earlier run left in the journal comes first.
    chargeCarriedBefore(ledger_.BeginCycle());

    Ticker ticker(Clock::now(), cycle_);
    while (waitForTick(ticker)) RunCycle();
    // Stopping: one more try for what the store refused so far, and the batches whose answer
    // is awaited.
    chargeCarriedBefore(ledger_.BeginCycle());
    charger_.WaitResolved();
    std::lock_guard guard(stopLock_);
    accountingDone_ = true;
    stopChanged_.notify_all();
}

bool Manager::waitForTick(Ticker& ticker) {
    std::unique_lock guard(stopLock_);
    if (stopChanged_.wait_until(guard, ticker.NextDue(), [this] { return stopping_.load(); })) {
        return false;
    }
    if (const std::int64_t dropped = ticker.Take(Clock::now()); dropped > 0) {
        monitor_->TicksSkipped(static_cast<std::uint64_t>(dropped));
    }
    return true;
}

void Manager::RunCycle() {
    const Clock::time_point start = Clock::now();
    monitor_->CycleStarted();
    auto pass = std::make_shared<Pass>(kProxyWindow, ledger_.BeginCycle());
    const repository::TextSnapshot users = repo_->VLess->GetUsers();
    for (std::string_view uuid : users) {
        if (stopping_) break;
        pass->window.Enter();
        visit(pass, std::string(uuid));
    }
    pass->window.WaitEmpty();
    // Carried usage of users that were not charged in this cycle: charged alone, not tested.
    chargeCarriedBefore(pass->cycle);
    {
        // The quota removals of the cycle, short of one queued behind a call that hangs.
        std::unique_lock guard(stopLock_);
        stopChanged_.wait_for(guard, kHeldCallPatience, [this] { return removing_ == 0; });
    }
    ledger_.CompactJournal();
    monitor_->CycleEnded(Clock::now() - start);
    // The cycle's copy of the active set and its calls in flight leave free pages amid the heap,
    // which the allocator keeps until told: they go back to the system between cycles.
    ::malloc_trim(0);
}

void Manager::chargeCarriedBefore(std::uint64_t cycle) {
    for (Ledger::Opened& usage : ledger_.ReopenCarriedBefore(cycle)) {
        charger_.Submit(ChargeOrder{std::move(usage), false});
    }
    charger_.WaitIdle();
}

void Manager::visit(const std::shared_ptr<Pass>& pass, std::string uuid) {
    {
        std::lock_guard guard(stopLock_);
        ++visiting_;
    }
    auto visit = std::make_shared<Visit>();
    visit->uuid = std::move(uuid);
    visit->email = UserEmail(visit->uuid, *config_);
    std::optional<UserLocks::Hold> hold = userLocks_.TryLockFor(visit->uuid, kHeldCallPatience);
    if (!hold) {
        // Its counters keep what they count until a later cycle reads them.
        logger_->Error("user skipped in this cycle: an earlier call to the proxy has not returned",
                      Text("uuid", visit->uuid));
        return finishVisit(pass, *visit);
    }
    visit->hold = *std::move(hold);
    // A user that an event removed since the copy was taken is not added back; its traffic up
    // to the removal is still charged.
    visit->active = repo_->VLess->HasUser(visit->uuid);
    if (!visit->active) {
        visit->hold.Release();
        readCounter(pass, visit, true);
        return;
    }
    xray::app::proxyman::command::AlterInboundRequest request;
    BuildAddUser(visit->uuid, *config_, request);
    // The user is usually in the inbound already: a refusal is expected and says nothing.
    proxy_->StartAlterInbound(std::move(request), [this, pass, visit](const Status&) {
        visit->hold.Release();
        readCounter(pass, visit, true);
    });
}

void Manager::readCounter(const std::shared_ptr<Pass>& pass, const std::shared_ptr<Visit>& visit,
                          bool uplink) {
    if (stopping_) return finishVisit(pass, *visit);
    stats::GetStatsRequest request;
    request.set_name(uplink ? UplinkCounter(visit->email) : DownlinkCounter(visit->email));
    request.set_reset(true);
    proxy_->StartGetStats(std::move(request), [this, pass, visit,
                                               uplink](Result<stats::GetStatsResponse> response) {
        // A counter the proxy does not have yet, or cannot report, counts as no traffic.
        const std::int64_t value = response && response->has_stat() ? response->stat().value() : 0;
        enterRead(*visit, value);
        if (uplink) {
            readCounter(pass, visit, false);
        } else {
            finishVisit(pass, *visit);
        }
    });
}

void Manager::enterRead(Visit& visit, std::int64_t value) {
    if (visit.usage) {
        if (value != 0) ledger_.Add(*visit.usage, UsageInMebibytes(value, 0));
        return;
    }
    visit.usage = ledger_.Open(visit.uuid, repo_->VLess->GetKeyByUUID(visit.uuid),
                               UsageInMebibytes(value, 0), value != 0);
}

void Manager::finishVisit(const std::shared_ptr<Pass>& pass, Visit& visit) {
    if (visit.usage) charger_.Submit(ChargeOrder{std::move(*visit.usage), visit.active});
    visit.usage.reset();
    pass->window.Leave();
    std::lock_guard guard(stopLock_);
    if (--visiting_ == 0) stopChanged_.notify_all();
}

void Manager::removeUsedUp(const std::string& uuid) {
    {
        std::lock_guard guard(stopLock_);
        ++removing_;
    }
    // Queued behind the user's call in flight, if any, so that a call that does not return
    // holds up neither the charges nor the cycle.
    userLocks_.Run(uuid, [this, uuid](UserLocks::Hold hold) {
        // A user that an event removed since its counters were read is not tested for quota.
        if (!repo_->VLess->HasUser(uuid)) return removalDone();
        logger_->Debug("bandwidth allotted limit reached, removing user...", Text("uuid", uuid));
        monitor_->QuotaRemoval();
        changeHeld(false, uuid, std::move(hold), [this, uuid](const Status& removed) {
            if (!removed) {
                logger_->Debug("failed to remove user", logger::Err(removed.error()),
                               Text("uuid", uuid));
            }
            removalDone();
        });
    });
}

void Manager::removalDone() {
    std::lock_guard guard(stopLock_);
    if (--removing_ == 0) stopChanged_.notify_all();
}

void Manager::Stop(Clock::time_point deadline) {
    monitor_->Stopping();
    {
        std::lock_guard guard(stopLock_);
        stopping_ = true;
        stopChanged_.notify_all();
    }
    {
        std::unique_lock guard(stopLock_);
        stopChanged_.wait_until(guard, deadline, [this] { return accountingDone_; });
    }
    Abandon();
}

void Manager::Abandon() {
    {
        // No counter is read any more, and the values on their way from the proxy, already
        // reset there, land in the ledger before it closes.
        std::unique_lock guard(stopLock_);
        stopping_ = true;
        stopChanged_.notify_all();
        stopChanged_.wait_for(guard, kReadsInFlightWait, [this] { return visiting_ == 0; });
    }
    const Ledger::Unsettled unsettled = ledger_.Close();
    if (unsettled.kept > 0) {
        logger_->Info("usage kept in the journal for the next start",
                      logger::Integer("users", static_cast<std::int64_t>(unsettled.kept)));
    }
    for (const Ledger::Entry& entry : unsettled.unheld) {
        logger_->Error("unsettled usage", Text("uuid", entry.uuid), Float("usage", entry.usage),
                       logger::Err(Error(unsettledReason(entry.state, ledger_.Journaled()))));
    }
}

}  // namespace skerro::delivery::vless
