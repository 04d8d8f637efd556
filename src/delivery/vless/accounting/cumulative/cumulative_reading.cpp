#include "delivery/vless/accounting/cumulative/cumulative_reading.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "delivery/vless/accounting/cumulative/counter_names.h"
#include "repository/user_key.h"

namespace skerro::delivery::vless {

using logger::Err;
using logger::Float;
using logger::Integer;
using logger::Text;

namespace {

ProxyRun::Clocks now() { return {.boot = BootClock(), .wall = std::chrono::system_clock::now()}; }

std::int64_t integerOf(std::size_t count) { return static_cast<std::int64_t>(count); }

}  // namespace

// What one cycle's batches found, gathered for its log lines.
struct CumulativeReading::Tally {
    std::mutex lock;
    bool restartSeen = false;     // the daemon saw a new run of the proxy
    bool storeNewRun = false;     // the store held values of another run
    bool first = false;           // the store kept nothing of the node
    std::size_t wholeUsers = 0;   // charged all their counters counted
    double wholeUsage = 0;
    bool valuesLost = false;      // the node was read before, its values gone
    std::size_t baseUsers = 0;    // kept as the base, not charged
    double baseUsage = 0;
    std::size_t wentBack = 0;     // users whose counters went back
    std::uint64_t applied = 0;    // the highest count of batches the store answered
    bool storeWentBack = false;   // it answered a count below one it answered before
    std::size_t failedUsers = 0;  // in batches the store did not take
    std::optional<Error> failure;
    std::size_t shortBatches = 0;  // taken, but by too few replicas
    std::size_t shortUsers = 0;
};

CumulativeReading::CumulativeReading(std::shared_ptr<const Config> config,
                                     std::shared_ptr<logger::Logger> logger,
                                     std::shared_ptr<repository::ActiveUsers> users,
                                     std::shared_ptr<repository::CounterCharges> store,
                                     ProxyApi& proxy, UserChanges& changes, Monitor& monitor,
                                     Options options)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      users_(std::move(users)),
      store_(std::move(store)),
      proxy_(proxy),
      changes_(changes),
      monitor_(monitor),
      node_(std::move(options.node)),
      callTimeout_(options.callTimeout),
      batch_(options.batch),
      proxyRestarted_(std::move(options.proxyRestarted)),
      leftover_(std::move(options.leftover)),
      removals_(logger_, users_, changes, monitor_),
      lease_(node_, std::move(options.instance), store_, logger_, monitor_),
      run_(BootId(), lease_.InstanceText()),
      pool_(options.workers) {}

void CumulativeReading::Prepare() { seeProxy(); }

void CumulativeReading::Begin() {
    std::unique_lock guard(leftoverLock_);
    if (leftover_ != nullptr) {
        JournalDrain* leftover = leftover_.get();
        guard.unlock();
        leftover->Run();
        guard.lock();
        leftover_.reset();
    }
    guard.unlock();
    lease_.Start();
}

void CumulativeReading::EndReads() { readsEnded_ = true; }

void CumulativeReading::Abandon() {
    EndReads();
    {
        std::lock_guard guard(leftoverLock_);
        if (leftover_ != nullptr) leftover_->Abandon();
    }
    lease_.Release();
}

void CumulativeReading::RunCycle() {
    if (readsEnded_) return;
    // The cycle makes no call per user: only adds the proxy did not take go again.
    addAwaiting();
    // A daemon that another holds the node from charges nothing; the lease said so.
    if (lease_.HeldElsewhere()) return;
    Tally tally;
    const std::optional<ProxyRun::Seen> before = seeProxy();
    if (!before) return;
    if (before->restarted) newRun(tally);
    const repository::NodeReading reading{.instance = lease_.InstanceText(),
                                          .run = before->run,
                                          .figures = before->figures,
                                          .readAt = BootClock().count()};
    if (!read()) return report(tally);
    // A reading during which the proxy started again mixes two runs: the next cycle reads the
    // new one. So does one that lacks counters of this run, which a proxy keeps until it stops.
    const std::optional<ProxyRun::Seen> after = seeProxy();
    if (!after) return report(tally);
    if (after->restarted || counters_.Vanished() > 0) {
        run_.Ended();
        newRun(tally);
        return report(tally);
    }
    const bool everyone = everyoneDue();
    send(everyone, reading, tally);
    // Values lost: the whole reading is their base, the users that did not move too, or a later
    // reading would charge those whole. A store that went back lost values of users that did
    // not move since: they are charged the difference again.
    if ((tally.valuesLost || tally.storeWentBack) && !everyone) send(true, reading, tally);
    if (tally.applied > 0) storeApplied_ = tally.applied;
    report(tally);
    removals_.WaitDone(UserChanges::kHeldCallPatience);
    // What the cycle's answer and batches held goes back to the system before the next cycle.
    ::malloc_trim(0);
}

std::optional<ProxyRun::Seen> CumulativeReading::seeProxy() {
    Result<xray::app::stats::command::SysStatsResponse> figures = proxy_.GetSysStats(callTimeout_);
    if (!figures) {
        readFailed(figures.error());
        return std::nullopt;
    }
    return run_.See(*figures, now());
}

bool CumulativeReading::read() {
    counters_.BeginReading(users_->CountUsers());
    Result<std::size_t> counted = proxy_.QueryCounters(
        UserCounterPattern(config_->Identifier), [this](std::string_view name, std::int64_t value) {
            const std::optional<UserCounter> counter = ParseUserCounter(name, config_->Identifier);
            // A count below zero is no count of bytes: it is left alone.
            if (counter && value >= 0) counters_.Enter(counter->uuid, counter->uplink, value);
        },
        callTimeout_);
    if (!counted) {
        readFailed(counted.error());
        return false;
    }
    readsFailing_ = false;
    if (std::exchange(unreadCycles_, 0) >= kUnreadCyclesTold) monitor_.CountersUnread(std::nullopt);
    return true;
}

void CumulativeReading::addAwaiting() {
    std::vector<std::string> awaiting = changes_.AwaitingAdd();
    std::erase_if(awaiting, [this](const std::string& uuid) { return !users_->HasUser(uuid); });
    if (!awaiting.empty()) changes_.AddAll(awaiting, [](const std::string&, const Status&) {});
    monitor_.UsersAwaitingAdd(changes_.CountAwaitingAdd());
}

void CumulativeReading::readFailed(const Error& error) {
    if (!std::exchange(readsFailing_, true)) logger_->Error("failed to read counters", Err(error));
    // A cycle that reads nothing is told once in a while, so that a stretch of them is seen.
    if (++unreadCycles_ >= kUnreadCyclesTold) {
        monitor_.CountersUnread("the proxy's counters have not been read for " +
                                std::to_string(unreadCycles_) + " cycles: " + error.message);
    }
}

void CumulativeReading::newRun(Tally& tally) {
    counters_.Clear();
    everyoneNext_ = true;
    tally.restartSeen = true;
    // A restarted proxy has lost its users.
    if (proxyRestarted_) proxyRestarted_();
}

bool CumulativeReading::everyoneDue() {
    const auto now = std::chrono::steady_clock::now();
    const bool due =
        std::exchange(everyoneNext_, false) || now - everyoneSent_ >= kEveryoneAtLeast;
    if (due) everyoneSent_ = now;
    return due;
}

void CumulativeReading::send(bool everyone, const repository::NodeReading& reading,
                             Tally& tally) {
    std::vector<repository::CounterCharge> batch;
    bool sent = false;
    counters_.ForEachToSend(everyone, [&](std::string_view uuid, RunCounters::Values values) {
        // A user whose counters exist but counted nothing has nothing to charge.
        if (values.uplink == 0 && values.downlink == 0) return;
        std::string id(uuid);
        std::string key = repository::UserKeyOf(id);
        batch.push_back({std::move(id), std::move(key), values.uplink, values.downlink});
        if (batch.size() == batch_) {
            charge(std::exchange(batch, {}), reading, tally);
            sent = true;
        }
    });
    // A batch every cycle, empty when nothing moved: the store finds the node's values gone, or
    // kept by another run, by the next cycle.
    if (!batch.empty() || !sent) charge(std::move(batch), reading, tally);
    pool_.WaitIdle();
}

void CumulativeReading::charge(std::vector<repository::CounterCharge> batch,
                               const repository::NodeReading& reading, Tally& tally) {
    pool_.Submit([this, batch = std::move(batch), &reading, &tally] {
        repository::CounterBatch outcome = store_->ChargeCounters(node_, reading, batch);
        if (outcome.failed || outcome.heldBy || outcome.stale) {
            if (outcome.heldBy) lease_.Lost(*outcome.heldBy);
            std::lock_guard guard(tally.lock);
            // Sent again, with everyone, by the next cycle.
            everyoneNext_ = true;
            if (outcome.failed) {
                monitor_.Charged(Monitor::Charge::kNotTaken, 0, &*outcome.failed);
                tally.failedUsers += batch.size();
                tally.failure = std::move(outcome.failed);
            }
            return;
        }
        const bool durable = !outcome.replicas || !outcome.replicas->Short();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            settle(batch[i], outcome.outcomes[i], tally);
            const auto kind = outcome.outcomes[i].kind;
            if (durable && kind != repository::CounterOutcome::Kind::kRefused) {
                counters_.Confirm(batch[i].id, {batch[i].uplink, batch[i].downlink});
            }
        }
        std::lock_guard guard(tally.lock);
        tally.first = tally.first || outcome.found == repository::NodeFound::kFirst;
        tally.storeNewRun = tally.storeNewRun || outcome.found == repository::NodeFound::kNewRun;
        tally.valuesLost = tally.valuesLost || outcome.found == repository::NodeFound::kValuesLost;
        tally.wentBack += outcome.wentBack;
        // Every batch of this cycle comes after those the store counted before it.
        tally.storeWentBack = tally.storeWentBack || outcome.applied <= storeApplied_;
        tally.applied = std::max(tally.applied, outcome.applied);
        if (!durable) {
            ++tally.shortBatches;
            tally.shortUsers += batch.size();
        }
    });
}

void CumulativeReading::settle(const repository::CounterCharge& charge,
                               const repository::CounterOutcome& outcome, Tally& tally) {
    using Kind = repository::CounterOutcome::Kind;
    switch (outcome.kind) {
        case Kind::kNothing:
        case Kind::kNotStored:
            return;
        case Kind::kBase: {
            std::lock_guard guard(tally.lock);
            ++tally.baseUsers;
            tally.baseUsage += outcome.usage;
            return;
        }
        case Kind::kCharged:
            logger_->Debug("updated bandwidth usage", Text("uuid", charge.id),
                           Float("usage", outcome.usage),
                           Float("quota", outcome.dailyLeft.value_or(0)));
            monitor_.Charged(Monitor::Charge::kApplied, outcome.usage, nullptr);
            if (outcome.whole) {
                std::lock_guard guard(tally.lock);
                ++tally.wholeUsers;
                tally.wholeUsage += outcome.usage;
            }
            if (outcome.dailyLeft && *outcome.dailyLeft <= 0) removals_.Remove(charge.id);
            return;
        case Kind::kRefused:
            // Nothing was kept: the next reading charges it again.
            logger_->Error("failed to update bandwidth", Text("uuid", charge.id),
                           Float("usage", outcome.usage), Err(*outcome.error));
            monitor_.Charged(Monitor::Charge::kNotTaken, outcome.usage, &*outcome.error);
            // The daily quota as it stands, less what it would have been charged.
            if (outcome.dailyLeft && *outcome.dailyLeft - outcome.usage <= 0) {
                removals_.Remove(charge.id);
            }
            return;
    }
}

void CumulativeReading::report(const Tally& tally) {
    if (tally.first) {
        logger_->Info("first reading of this node: counters charged whole", Text("node", node_),
                      Integer("users", integerOf(tally.wholeUsers)),
                      Float("usage", tally.wholeUsage));
    }
    // One line a restart: the store tells, in the cycle after, of the restart the daemon saw.
    const bool restarted = tally.restartSeen || (tally.storeNewRun && !restartTold_);
    if (restarted) {
        logger_->Error("proxy restarted: what it counted since the last cycle is lost",
                       Text("node", node_));
    }
    restartTold_ = tally.restartSeen;
    if (tally.valuesLost) {
        logger_->Error("counter values of this node were lost: what its counters hold is not charged",
                       Text("node", node_), Integer("users", integerOf(tally.baseUsers)),
                       Float("usage", tally.baseUsage));
    }
    if (tally.storeWentBack) {
        logger_->Error("store lost charges it had confirmed: every user is charged again from "
                       "the values it kept",
                       Text("node", node_));
    }
    if (tally.wentBack > 0 && !restarted) {
        logger_->Error("counters went back: another reader resets them", Text("node", node_),
                       Integer("users", integerOf(tally.wentBack)));
        monitor_.CountersWentBack(tally.wentBack);
    }
    if (tally.failure) {
        logger_->Error("charges wait for the next cycle", Integer("users", integerOf(tally.failedUsers)),
                       Err(*tally.failure));
    }
    if (tally.shortBatches > 0) {
        logger_->Info("charges wait for a replica", Integer("users", integerOf(tally.shortUsers)));
    }
    monitor_.AwaitingReplica(tally.shortBatches);
}

}  // namespace skerro::delivery::vless
