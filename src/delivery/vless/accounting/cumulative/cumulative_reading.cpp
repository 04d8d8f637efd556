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

namespace stats = xray::app::stats::command;

// What one cycle's batches found, gathered for its log lines.
struct CumulativeReading::Tally {
    std::mutex lock;
    bool nodeWasEmpty = false;   // the store kept no values for the node
    std::size_t wholeUsers = 0;  // charged all their counters counted
    double wholeUsage = 0;
    bool proxyChanged = false;
    std::size_t failedUsers = 0;  // in batches the store did not take
    std::optional<Error> failure;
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
      monitor_(monitor),
      node_(std::move(options.node)),
      batch_(options.batch),
      usersPerQuery_(options.usersPerQuery),
      proxyRestarted_(std::move(options.proxyRestarted)),
      leftover_(std::move(options.leftover)),
      removals_(logger_, users_, changes, monitor_),
      pool_(options.workers) {}

void CumulativeReading::Begin() {
    std::unique_lock guard(leftoverLock_);
    if (leftover_ == nullptr) return;
    JournalDrain* leftover = leftover_.get();
    guard.unlock();
    leftover->Run();
    guard.lock();
    leftover_.reset();
}

void CumulativeReading::EndReads() { readsEnded_ = true; }

void CumulativeReading::Abandon() {
    EndReads();
    std::lock_guard guard(leftoverLock_);
    if (leftover_ != nullptr) leftover_->Abandon();
}

void CumulativeReading::RunCycle() {
    if (readsEnded_) return;
    Tally tally;
    const std::optional<ProxyRun::Seen> run = seeProxy(tally);
    if (!run) return;
    if (run->restarted && proxyRestarted_) proxyRestarted_();
    const std::size_t active = users_->CountUsers();
    const int lastDigits = active <= usersPerQuery_ ? 0 : active <= 16 * usersPerQuery_ ? 1 : 2;
    for (const std::string& pattern : UserCounterPatterns(config_->Identifier, lastDigits)) {
        if (readsEnded_) break;
        readAndCharge(pattern, run->start, tally);
    }
    report(tally);
    removals_.WaitDone(UserChanges::kHeldCallPatience);
}

std::optional<ProxyRun::Seen> CumulativeReading::seeProxy(Tally& tally) {
    Result<stats::SysStatsResponse> figures = proxy_.GetSysStats();
    if (!figures) {
        if (!std::exchange(readsFailing_, true)) {
            logger_->Error("failed to read counters", Err(figures.error()));
        }
        return std::nullopt;
    }
    const ProxyRun::Seen seen =
        run_.See(figures->uptime(), ProxyRun::WallClock::now(), ProxyRun::SteadyClock::now());
    tally.proxyChanged = seen.restarted;
    return seen;
}

std::vector<CumulativeReading::Counted> CumulativeReading::read(std::string_view pattern) {
    stats::QueryStatsRequest request;
    request.set_pattern(std::string(pattern));
    request.set_reset(false);
    Result<stats::QueryStatsResponse> answer = proxy_.QueryStats(request);
    if (!answer) {
        if (!std::exchange(readsFailing_, true)) {
            logger_->Error("failed to read counters", Err(answer.error()));
        }
        return {};
    }
    readsFailing_ = false;
    // Each counter apart, then each user's two together: the answer holds them in any order.
    struct One {
        std::string_view uuid;
        bool uplink;
        std::int64_t value;
    };
    std::vector<One> ones;
    ones.reserve(static_cast<std::size_t>(answer->stat_size()));
    for (const stats::Stat& stat : answer->stat()) {
        const std::optional<UserCounter> counter =
            ParseUserCounter(stat.name(), config_->Identifier);
        // A count below zero is no count of bytes: it is left alone.
        if (counter && stat.value() >= 0)
            ones.push_back({counter->uuid, counter->uplink, stat.value()});
    }
    std::sort(ones.begin(), ones.end(), [](const One& a, const One& b) { return a.uuid < b.uuid; });
    std::vector<Counted> counted;
    for (const One& one : ones) {
        if (counted.empty() ||
            std::string_view(counted.back().uuid.data(), kUuidLength) != one.uuid) {
            Counted& user = counted.emplace_back();
            std::copy(one.uuid.begin(), one.uuid.end(), user.uuid.begin());
        }
        (one.uplink ? counted.back().uplink : counted.back().downlink) = one.value;
    }
    return counted;
}

void CumulativeReading::readAndCharge(std::string_view pattern, std::int64_t proxyStart,
                                      Tally& tally) {
    // The answer goes before the charges: no share holds more than one of them at a time.
    const std::vector<Counted> counted = read(pattern);
    std::vector<repository::CounterCharge> batch;
    for (const Counted& user : counted) {
        if (user.uplink == 0 && user.downlink == 0) continue;
        std::string id(user.uuid.data(), kUuidLength);
        std::string key = repository::UserKeyOf(id);
        batch.push_back({std::move(id), std::move(key), user.uplink, user.downlink});
        if (batch.size() == batch_) charge(std::exchange(batch, {}), proxyStart, tally);
    }
    if (!batch.empty()) charge(std::move(batch), proxyStart, tally);
    pool_.WaitIdle();
    // The pages of this share go back to the system before the next share is read, so that a
    // cycle holds no more than one share's worth.
    ::malloc_trim(0);
}

void CumulativeReading::charge(std::vector<repository::CounterCharge> batch,
                               std::int64_t proxyStart, Tally& tally) {
    pool_.Submit([this, batch = std::move(batch), proxyStart, &tally] {
        repository::CounterBatch outcome = store_->ChargeCounters(node_, proxyStart, batch);
        if (outcome.failed) {
            monitor_.Charged(Monitor::Charge::kNotTaken, 0, &*outcome.failed);
            std::lock_guard guard(tally.lock);
            tally.failedUsers += batch.size();
            tally.failure = std::move(outcome.failed);
            return;
        }
        double whole = 0;
        std::size_t wholeUsers = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            settle(batch[i], outcome.outcomes[i]);
            if (outcome.outcomes[i].whole) {
                whole += outcome.outcomes[i].usage;
                ++wholeUsers;
            }
        }
        std::lock_guard guard(tally.lock);
        tally.proxyChanged = tally.proxyChanged || outcome.proxyChanged;
        tally.nodeWasEmpty = tally.nodeWasEmpty || outcome.nodeWasEmpty;
        tally.wholeUsers += wholeUsers;
        tally.wholeUsage += whole;
    });
}

void CumulativeReading::settle(const repository::CounterCharge& charge,
                               const repository::CounterOutcome& outcome) {
    using Kind = repository::CounterOutcome::Kind;
    switch (outcome.kind) {
        case Kind::kNothing:
        case Kind::kNotStored:
            return;
        case Kind::kCharged:
            logger_->Debug("updated bandwidth usage", Text("uuid", charge.id),
                           Float("usage", outcome.usage),
                           Float("quota", outcome.dailyLeft.value_or(0)));
            monitor_.Charged(Monitor::Charge::kApplied, outcome.usage, nullptr);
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
    if (tally.nodeWasEmpty) {
        logger_->Info("first reading of this node: counters charged whole", Text("node", node_),
                      Integer("users", static_cast<std::int64_t>(tally.wholeUsers)),
                      Float("usage", tally.wholeUsage));
    }
    if (tally.proxyChanged) {
        logger_->Error("proxy restarted: what it counted since the last cycle is lost",
                       Text("node", node_));
    }
    if (tally.failure) {
        logger_->Error("charges wait for the next cycle",
                       Integer("users", static_cast<std::int64_t>(tally.failedUsers)),
                       Err(*tally.failure));
    }
}

}  // namespace skerro::delivery::vless
