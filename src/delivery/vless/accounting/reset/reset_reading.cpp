#include "delivery/vless/accounting/reset/reset_reading.h"

#include <utility>

#include "delivery/vless/accounting/reset/usage.h"
#include "delivery/vless/changes/window.h"
#include "delivery/vless/proxy/requests.h"
#include "repository/user_key.h"

namespace skerro::delivery::vless {

using logger::Float;
using logger::Text;

namespace stats = xray::app::stats::command;

namespace {

// How long an end waits for the counter reads in flight, whose values the proxy has reset.
constexpr auto kReadsInFlightWait = std::chrono::seconds(2);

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
                           std::shared_ptr<repository::ActiveUsers> users,
                           std::shared_ptr<repository::UsageCharges> store,
                           std::shared_ptr<repository::KeptCounters> kept, ProxyApi& proxy,
                           UserChanges& changes, Monitor& monitor, Options options)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      users_(users),
      proxy_(proxy),
      changes_(changes),
      monitor_(monitor),
      switchBack_(config_->Node, std::move(kept), proxy, logger_),
      stage_(logger_, std::move(users), std::move(store), changes, monitor, std::move(options)) {}

void ResetReading::Prepare() { switchBack_.Look(); }

void ResetReading::Begin() { stage_.ChargeCarriedBefore(stage_.Book().BeginCycle()); }

void ResetReading::Finish() {
    stage_.ChargeCarriedBefore(stage_.Book().BeginCycle());
    stage_.WaitResolved();
}

void ResetReading::RunCycle() {
    // A node switched back from cumulative counters reads nothing before it knows what its
    // counters were charged up to.
    if (!switchBack_.Ready()) return;
    auto pass = std::make_shared<Pass>(UserChanges::kProxyWindow, stage_.Book().BeginCycle());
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
    switchBack_.CycleRead();
    // Carried usage of users that were not charged in this cycle: charged alone, not tested.
    stage_.ChargeCarriedBefore(pass->cycle);
    stage_.EndCycle();
    monitor_.UsersAwaitingAdd(changes_.CountAwaitingAdd());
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
        readCounter(pass, visit, Counter::kUplink);
        return;
    }
    xray::app::proxyman::command::AlterInboundRequest request;
    BuildAddUser(visit->uuid, *config_, request);
    // The user is usually in the inbound already: a refusal is expected and says nothing.
    proxy_.StartAlterInbound(std::move(request), [this, pass, visit](const Status& added) {
        changes_.NoteAdd(visit->uuid, added);
        visit->hold.Release();
        readCounter(pass, visit, Counter::kUplink);
    });
}

void ResetReading::readCounter(const std::shared_ptr<Pass>& pass,
                               const std::shared_ptr<Visit>& visit, Counter counter) {
    if (readsEnded_) return finishVisit(pass, *visit);
    stats::GetStatsRequest request;
    request.set_name(counter == Counter::kUplink ? UplinkCounter(visit->email)
                                                 : DownlinkCounter(visit->email));
    request.set_reset(true);
    proxy_.StartGetStats(std::move(request), [this, pass, visit,
                                              counter](Result<stats::GetStatsResponse> response) {
        // A counter the proxy does not have yet, or cannot report, counts as no traffic.
        const std::int64_t value = response && response->has_stat() ? response->stat().value() : 0;
        enterRead(*visit, counter, value);
        if (counter == Counter::kUplink) {
            readCounter(pass, visit, Counter::kDownlink);
        } else {
            finishVisit(pass, *visit);
        }
    });
}

void ResetReading::enterRead(Visit& visit, Counter counter, std::int64_t value) {
    const std::string key = repository::UserKeyOf(visit.uuid);
    value = switchBack_.Unkept(key, counter, value);
    if (visit.usage) {
        if (value != 0) stage_.Book().Add(*visit.usage, UsageInMebibytes(value));
        return;
    }
    visit.usage = stage_.Book().Open(visit.uuid, key, UsageInMebibytes(value), value != 0);
}

void ResetReading::finishVisit(const std::shared_ptr<Pass>& pass, Visit& visit) {
    if (visit.usage) {
        stage_.Submit({.usage = std::move(*visit.usage),
                       .quota = visit.active ? QuotaTest::kTest : QuotaTest::kSkip});
    }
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
    stage_.Close();
}

}  // namespace skerro::delivery::vless
