#include "delivery/vless/accounting/reset_reading.h"

#include <utility>

#include "delivery/vless/accounting/usage.h"
#include "delivery/vless/proxy/requests.h"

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
struct ResetReading::Pass {
    Pass(std::size_t inFlight, std::uint64_t number) : window(inFlight), cycle(number) {}
    Window window;
    const std::uint64_t cycle;  // the ledger's number of it
};

// One user's visit in a cycle, shared by the completions of its calls.
struct ResetReading::Visit {
    std::string uuid;
    std::string email;
    bool active = false;
    UserLocks::Hold hold;
    // In the ledger from the first counter's value on, so that an end loses no value read.
    std::optional<Ledger::Opened> usage;
};

ResetReading::ResetReading(std::shared_ptr<const Config> config,
                           std::shared_ptr<logger::Logger> logger,
                           std::shared_ptr<repository::VLess> users, ProxyApi& proxy,
                           UserChanges& changes, Monitor& monitor, Options options)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      users_(std::move(users)),
      proxy_(proxy),
      changes_(changes),
      monitor_(monitor),
      ledger_(std::move(options.journal),
              [this](const Error& error) {
                  logger_->Error("failed to write usage journal", logger::Err(error));
              }),
      removals_(logger_, users_, changes_, monitor_),
      settlement_(logger_, ledger_, monitor_,
                  [this](const std::string& uuid) { removals_.Remove(uuid); }),
      resender_(logger_, users_, ledger_, settlement_, monitor_),
      charger_(users_, ledger_, settlement_, resender_, options.charging) {
    takeOverJournal();
}

void ResetReading::takeOverJournal() {
    ledger_.NameUnsettledAtStart([this](const Ledger::Entry& entry) {
        logger_->Error(
            "unsettled usage", Text("uuid", entry.uuid), Float("usage", entry.usage),
            logger::Err(Error(entry.doubtful ? "the journal was damaged where it told of this "
                                               "usage: it may have been charged"
                                             : "the charge may have reached the store before "
                                               "the daemon ended: it is not charged again")));
    });
    for (Ledger::SentBatch& batch : ledger_.TakeUnresolvedAtStart()) {
        SentCharges charges{std::move(batch.id), batch.sentAt, {}};
        for (Ledger::Opened& usage : batch.entries) {
            charges.orders.push_back(ChargeOrder{std::move(usage), true});
        }
        resender_.Keep(std::move(charges), Resender::Why::kNoAnswer);
    }
}

void ResetReading::Begin() { chargeCarriedBefore(ledger_.BeginCycle()); }

void ResetReading::Finish() {
    chargeCarriedBefore(ledger_.BeginCycle());
    resender_.WaitResolved();
}

void ResetReading::RunCycle() {
    auto pass = std::make_shared<Pass>(UserChanges::kProxyWindow, ledger_.BeginCycle());
    const repository::TextSnapshot users = users_->GetUsers();
    for (std::string_view uuid : users) {
        if (readsEnded_) break;
        pass->window.Enter();
        visit(pass, std::string(uuid));
    }
    // A visit whose call hangs is left to finish whenever it returns: its user is passed over
    // by the cycles meanwhile.
    if (const std::size_t hung = pass->window.WaitEmptyWhileMoving(UserChanges::kHeldCallPatience);
        hung > 0) {
        logger_->Error("cycle ends with calls to the proxy that have not returned",
                       logger::Integer("users", static_cast<std::int64_t>(hung)));
    }
    // Carried usage of users that were not charged in this cycle: charged alone, not tested.
    chargeCarriedBefore(pass->cycle);
    removals_.WaitDone(UserChanges::kHeldCallPatience);
    ledger_.CompactJournal();
}

void ResetReading::chargeCarriedBefore(std::uint64_t cycle) {
    for (Ledger::Opened& usage : ledger_.ReopenCarriedBefore(cycle)) {
        charger_.Submit(ChargeOrder{std::move(usage), false});
    }
    charger_.WaitIdle();
}

void ResetReading::visit(const std::shared_ptr<Pass>& pass, std::string uuid) {
    {
        std::lock_guard guard(visitsLock_);
        ++visiting_;
    }
    auto visit = std::make_shared<Visit>();
    visit->uuid = std::move(uuid);
    visit->email = UserEmail(visit->uuid, *config_);
    std::optional<UserLocks::Hold> hold =
        changes_.Locks().TryLockFor(visit->uuid, UserChanges::kHeldCallPatience);
    if (!hold) {
        // Its counters keep what they count until a later cycle reads them.
        logger_->Error("user skipped in this cycle: an earlier call to the proxy has not returned",
                       Text("uuid", visit->uuid));
        return finishVisit(pass, *visit);
    }
    visit->hold = *std::move(hold);
    // A user that an event removed since the copy was taken is not added back; its traffic up
    // to the removal is still charged.
    visit->active = users_->HasUser(visit->uuid);
    if (!visit->active) {
        visit->hold.Release();
        readCounter(pass, visit, true);
        return;
    }
    xray::app::proxyman::command::AlterInboundRequest request;
    BuildAddUser(visit->uuid, *config_, request);
    // The user is usually in the inbound already: a refusal is expected and says nothing.
    proxy_.StartAlterInbound(std::move(request), [this, pass, visit](const Status&) {
        visit->hold.Release();
        readCounter(pass, visit, true);
    });
}

void ResetReading::readCounter(const std::shared_ptr<Pass>& pass,
                               const std::shared_ptr<Visit>& visit, bool uplink) {
    if (readsEnded_) return finishVisit(pass, *visit);
    stats::GetStatsRequest request;
    request.set_name(uplink ? UplinkCounter(visit->email) : DownlinkCounter(visit->email));
    request.set_reset(true);
    proxy_.StartGetStats(std::move(request), [this, pass, visit,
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

void ResetReading::enterRead(Visit& visit, std::int64_t value) {
    if (visit.usage) {
        if (value != 0) ledger_.Add(*visit.usage, UsageInMebibytes(value));
        return;
    }
    visit.usage = ledger_.Open(visit.uuid, users_->GetKeyByUUID(visit.uuid),
                               UsageInMebibytes(value), value != 0);
}

void ResetReading::finishVisit(const std::shared_ptr<Pass>& pass, Visit& visit) {
    if (visit.usage) charger_.Submit(ChargeOrder{std::move(*visit.usage), visit.active});
    visit.usage.reset();
    pass->window.Leave();
    std::lock_guard guard(visitsLock_);
    if (--visiting_ == 0) visitsChanged_.notify_all();
}

void ResetReading::EndReads() { readsEnded_ = true; }

void ResetReading::Abandon() {
    EndReads();
    {
        // The values on their way from the proxy, already reset there, land in the ledger
        // before it closes.
        std::unique_lock guard(visitsLock_);
        visitsChanged_.wait_for(guard, kReadsInFlightWait, [this] { return visiting_ == 0; });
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
