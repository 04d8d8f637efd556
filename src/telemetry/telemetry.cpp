/*
 * Takes the reports of the daemon's work, such as cycles, charges, proxy calls and events, and
 * passes them on to the health verdict, the metrics and the facts behind the status line. Either
 * output can be absent: metrics_ is null without a listen address and supervisor_ is null without
 * a notifier, so the reports check before using them. Watch has to come before Ready, which uses
 * the period it stored. The status text is pulled rather than pushed: the supervisor calls
 * statusLine, which combines facts_, guarded by statusLock_, with the live user count and health.
 */
#include "telemetry/telemetry.h"

namespace skerro::telemetry {
namespace {

using Clock = Health::Clock;
using SystemClock = std::chrono::system_clock;

// The text that goes before the error's message in a failure note, hence the colon and space at
// its end. An applied charge can carry an error too: the charge stands, and only reading back the
// quota failed.
const char* failureOf(delivery::vless::Monitor::Charge outcome) {
    using Charge = delivery::vless::Monitor::Charge;
    switch (outcome) {
        case Charge::kApplied:
            return "the daily quota left was not read back: ";
        case Charge::kNotTaken:
            return "the store refused a charge: ";
        case Charge::kMaybeApplied:
            return "a charge's fate is unknown: ";
    }
    // Reached only by a value outside the enumerators; the message then stands alone.
    return "";
}

}  // namespace

Telemetry::Telemetry(ActiveUsers activeUsers, std::shared_ptr<Metrics> metrics,
                     std::unique_ptr<Notifier> notifier)
    : activeUsers_(std::move(activeUsers)),
      metrics_(std::move(metrics)),
      addRefusals_([this](std::optional<std::string> reason) {
          if (metrics_ != nullptr) metrics_->ProxyRefusingAdds(reason.has_value());
          health_.Troubled(Health::Trouble::kAddsRefused, std::move(reason));
      }) {
    // The supervisor's thread does not run yet. Until Ready starts it, a status goes out only when
    // Announce is called. The pings depend on Alive(), while /healthz depends on Healthy().
    if (notifier != nullptr) {
        supervisor_ = std::make_unique<Supervisor>(
            std::move(notifier), [this] { return health_.Judge(Clock::now()).Alive(); },
            [this] { return statusLine(); });
    }
}

Telemetry::~Telemetry() = default;

Status Telemetry::Serve(const std::string& listen) {
    // The check holds a plain pointer to this object, which owns the server that calls it. The
    // verdict is judged at the time of each request.
    SKERRO_ASSIGN_OR_RETURN(
        server_, ServeMetrics(listen, metrics_, [this] { return health_.Judge(Clock::now()); }));
    return {};
}

void Telemetry::Watch(std::chrono::nanoseconds period) {
    period_ = period;
    health_.Watch(period);
    // From the daemon's start on, so that the gauges never read 0 (the epoch) while the stored
    // users are registered; the accounting's beginning replaces this time once it is ready.
    if (metrics_ != nullptr) metrics_->AccountingBegan(period_, SystemClock::now());
}

void Telemetry::Registering(std::size_t users) {
    {
        // The lock is released before Announce, which calls statusLine on this same thread, and
        // that takes statusLock_ itself.
        std::lock_guard guard(statusLock_);
        facts_.phase = StatusFacts::Phase::kRegistering;
        facts_.users = users;
    }
    if (supervisor_ != nullptr) supervisor_->Announce();
}

// Marks the end of registration. The phase changes before the announcement, so that the message
// with READY=1 already carries a "serving" status, and the thread starts after it, so that no ping
// goes out before READY=1.
void Telemetry::Ready() {
    health_.Ready(Clock::now());
    if (metrics_ != nullptr) metrics_->AccountingBegan(period_, SystemClock::now());
    {
        std::lock_guard guard(statusLock_);
        facts_.phase = StatusFacts::Phase::kServing;
    }
    if (supervisor_ == nullptr) return;
    supervisor_->Announce("READY=1");
    supervisor_->Start();
}

void Telemetry::Stopping() {
    {
        std::lock_guard guard(statusLock_);
        facts_.phase = StatusFacts::Phase::kStopping;
    }
    if (supervisor_ == nullptr) return;
    // No ping after this: the service manager is ending the daemon anyway.
    supervisor_->Stop();
    supervisor_->Announce("STOPPING=1");
}

void Telemetry::Subscribed(bool up) {
    health_.Subscribed(up);
    if (metrics_ != nullptr) metrics_->Subscribed(up);
}

// The gauge falls just as with Subscribed(false); the reason goes to the health verdict alone.
void Telemetry::SubscriptionDown(std::string_view reason) {
    health_.SubscriptionDown(reason);
    if (metrics_ != nullptr) metrics_->Subscribed(false);
}

void Telemetry::ProxyConnected(bool up) {
    health_.ProxyConnected(up);
    if (metrics_ != nullptr) metrics_->ProxyConnected(up);
}

void Telemetry::EventStarted(Event kind) {
    health_.EventStarted(Clock::now());
    if (metrics_ != nullptr) metrics_->Event(kind);
}

void Telemetry::EventDone() { health_.EventDone(); }

void Telemetry::ProxyCalled(ProxyCall method, CallResult result, const Error* error) {
    if (metrics_ != nullptr) metrics_->ProxyCalled(method, result);
    if (method == ProxyCall::kAdd) {
        // The active set is counted only for a refusal, never for the adds a cycle repeats.
        addRefusals_.Saw(result, error, result == CallResult::kError ? activeUsers_() : 0);
    }
    // Failed adds and counter reads are part of every cycle: each user is added again and the
    // proxy refuses the ones it has, and a user without traffic yet has no counter to read.
    if (result != CallResult::kOk && method == ProxyCall::kRemove && supervisor_ != nullptr) {
        // For a removal, any result but kOk counts as a failure. It is noted only when there is a
        // status line to show it.
        noteFailure("the proxy's API failed a removal");
    }
}

void Telemetry::Charged(Charge outcome, double mebibytes, const Error* error) {
    if (metrics_ != nullptr) metrics_->Charged(outcome, mebibytes);
    if (supervisor_ == nullptr) return;
    // Only charges known to be applied count towards the cycle's sum: 3.5 MiB applied and 2 MiB
    // refused show as 3.5 MiB charged. The sum and the notes serve the status line alone, so
    // without a supervisor neither is kept.
    if (outcome == Charge::kApplied) chargedThisCycle_.fetch_add(mebibytes);
    if (error != nullptr) noteFailure(failureOf(outcome) + error->message);
}

void Telemetry::Carried(double mebibytes) {
    if (metrics_ != nullptr) metrics_->Carried(mebibytes);
}

void Telemetry::AwaitingReplica(std::size_t batches) {
    if (metrics_ != nullptr) metrics_->AwaitingReplica(batches);
    // Stays empty at zero batches, and is still passed on, so that health learns the trouble is
    // over. Two batches give "2 charge batches ...".
    std::optional<std::string> reason;
    if (batches > 0) {
        reason = std::to_string(batches) + " charge batch" + (batches == 1 ? "" : "es") +
                 " the store took wait for a replica to acknowledge them";
    }
    health_.Troubled(Health::Trouble::kChargesAwaitReplica, std::move(reason));
}

void Telemetry::SentinelDisagreement(std::optional<std::string> reason) {
    health_.Troubled(Health::Trouble::kSentinelDisagrees, std::move(reason));
}

void Telemetry::StoredUsersTrouble(std::optional<std::string> reason) {
    health_.Troubled(Health::Trouble::kStoredUsers, std::move(reason));
}

void Telemetry::NodeHeldElsewhere(std::optional<std::string> holder) {
    if (metrics_ != nullptr) metrics_->NodeHeldElsewhere(holder.has_value());
    // The holder's text is extended in place and then moved away, so the gauge above is set first.
    // An empty holder passes through unchanged and reports no trouble.
    if (holder) *holder = "another daemon holds the node, and this one charges nothing: " + *holder;
    health_.Troubled(Health::Trouble::kNodeHeldElsewhere, std::move(holder));
}

void Telemetry::CountersWentBack(std::size_t users) {
    if (metrics_ != nullptr) metrics_->CountersWentBack(users);
}

void Telemetry::CountersUnread(std::optional<std::string> reason) {
    health_.Troubled(Health::Trouble::kCountersUnread, std::move(reason));
}

void Telemetry::UsersAwaitingAdd(std::size_t users) {
    if (metrics_ != nullptr) metrics_->UsersAwaitingAdd(users);
    // Reported at zero users as well, with no reason, so that an earlier trouble does not stay
    // behind once the proxy has taken everyone.
    std::optional<std::string> reason;
    if (users > 0) {
        reason = std::to_string(users) + " active user" + (users == 1 ? "" : "s") +
                 " the proxy has not taken yet; added again each cycle";
    }
    health_.Troubled(Health::Trouble::kUsersAwaitingAdd, std::move(reason));
}

void Telemetry::QuotaRemoval() {
    if (metrics_ != nullptr) metrics_->QuotaRemoval();
}

void Telemetry::CycleStarted() { health_.CycleStarted(Clock::now()); }

// Closes the cycle for health, metrics and status line in turn. The duration is the caller's; the
// time of the end is taken here, from the system clock for the metrics and from the health clock
// for the verdict.
void Telemetry::CycleEnded(std::chrono::nanoseconds duration) {
    health_.CycleEnded(Clock::now());
    if (metrics_ != nullptr) metrics_->CycleEnded(duration, SystemClock::now());
    if (supervisor_ == nullptr) return;
    {
        std::lock_guard guard(statusLock_);
        // The exchange reads the sum and sets it to zero in one step, so a charge arriving
        // meanwhile counts in this cycle or the next and is not lost.
        facts_.lastCycle = StatusFacts::Cycle{duration, chargedThisCycle_.exchange(0)};
        // A failure stays on the line until a whole cycle has passed without one.
        if (!failedThisCycle_) facts_.failure.clear();
        // A failure during cycle 5 leaves the flag set, so the end of cycle 5 keeps the note and
        // resets the flag; if cycle 6 has none, its end clears the note.
        failedThisCycle_ = false;
    }
    // Wakes the supervisor's thread, so the new cycle shows without waiting for the next refresh.
    // The send happens on that thread and does not delay the caller.
    supervisor_->Refresh();
}

void Telemetry::TicksSkipped(std::uint64_t count) {
    if (metrics_ != nullptr) metrics_->TicksSkipped(count);
}

void Telemetry::noteFailure(std::string_view what) {
    // The note is formatted before the lock is taken. It replaces an earlier one, so the line
    // shows the latest failure only.
    std::string note = FailureNote(SystemClock::now(), what);
    std::lock_guard guard(statusLock_);
    facts_.failure = std::move(note);
    failedThisCycle_ = true;
}

std::string Telemetry::statusLine() {
    // The user count and the verdict are fetched before statusLock_ is taken, so that neither call
    // runs while the reports wait for the lock.
    const std::size_t active = activeUsers_();
    std::string stuck = health_.Judge(Clock::now()).stuck;
    std::lock_guard guard(statusLock_);
    StatusFacts facts = facts_;
    // While registering, the count given to Registering stands; the live count replaces it only in
    // the serving phase. Both changes go into a copy and leave facts_ as it was.
    if (facts.phase == StatusFacts::Phase::kServing) facts.users = active;
    facts.stuck = std::move(stuck);
    return StatusLine(facts);
}

// Builds only the outputs that have somewhere to go: metrics and their server for a listen
// address, status and pings for a notifier. With neither, the result is a null pointer, which is
// not a failure, so callers must allow for it. An address that cannot be served does fail the
// start.
StartResult<std::shared_ptr<Telemetry>> NewTelemetry(const Config& config,
                                                     std::shared_ptr<logger::Logger> logger,
                                                     Telemetry::ActiveUsers activeUsers) {
    std::unique_ptr<Notifier> notifier = Notifier::FromEnvironment();
    if (config.Listen.empty() && notifier == nullptr) return nullptr;

    std::shared_ptr<Metrics> metrics;
    if (!config.Listen.empty()) {
        // Takes a copy of activeUsers, because the original is moved into the Telemetry below; the
        // two steps cannot change places.
        metrics = std::make_shared<Metrics>(SKERRO_VERSION, activeUsers);
    }
    auto telemetry =
        std::make_shared<Telemetry>(std::move(activeUsers), metrics, std::move(notifier));
    if (metrics != nullptr) {
        if (Status served = telemetry->Serve(config.Listen); !served) {
            return StartFailed("failed to serve metrics", served.error());
        }
        logger->Info("serving metrics", logger::Text("address", config.Listen));
    }
    return telemetry;
}

}  // namespace skerro::telemetry
