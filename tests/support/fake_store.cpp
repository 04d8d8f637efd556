/*
 * Plays the user store in memory: maps hold the users' daily and total counters, the marks of
 * applied batches, and the lease, record and last values of nodes. Tests arrange contents and
 * failures, and the repository calls then charge usage through chargeBoth, which changes both
 * counters together. ChargeBatch uses marks to avoid charging a batch twice; ChargeCounters
 * charges the growth since the values it kept, and needs a lease from HoldNode first. One mutex,
 * lock_, guards the maps, and the private helpers expect it to be held.
 */
#include "tests/support/fake_store.h"

#include <cstdlib>

#include "common/float_text.h"
#include "repository/cumulative/counter_script.h"
#include "repository/quota.h"
#include "repository/user_key.h"

namespace skerro::testing {
namespace {

// What a counter's text reads as: missing is 0, as for HINCRBYFLOAT; text that is no number
// refuses.
Result<double> counterValue(const std::map<std::string, std::string>& hash,
                            const std::string& key) {
    const auto found = hash.find(key);
    if (found == hash.end()) return 0.0;
    repository::QuotaValue value = repository::ParseQuota(found->second);
    if (value.error) return Fail("ERR hash value is not a float", ErrorCode::kRefused, true);
    return value.value;
}

// Unlike counterValue, this gives nothing both for a missing counter and for text that is no
// number, so callers cannot tell the two apart.
std::optional<double> numberIn(const std::map<std::string, std::string>& hash,
                               const std::string& key) {
    const auto found = hash.find(key);
    if (found == hash.end()) return std::nullopt;
    repository::QuotaValue value = repository::ParseQuota(found->second);
    if (value.error) return std::nullopt;
    return value.value;
}

std::optional<std::string> textIn(const std::map<std::string, std::string>& hash,
                                  const std::string& key) {
    const auto found = hash.find(key);
    if (found == hash.end()) return std::nullopt;
    return found->second;
}

// No text removes the field; an empty text is kept as a value.
void setText(std::map<std::string, std::string>& hash, const std::string& key,
             std::optional<std::string> text) {
    if (text) {
        hash[key] = std::move(*text);
    } else {
        hash.erase(key);
    }
}

// The daily figure is what the charge would have left, not what is stored: with 10 stored and a
// usage of 3 it says 7, while the counter stays at 10.
repository::Charge refusedCharge(const Error& refusal, std::optional<double> dailyNow,
                                 double usage) {
    repository::Charge refused{std::nullopt, refusal, std::nullopt};
    if (dailyNow) refused.dailyLeft = *dailyNow - usage;
    return refused;
}

repository::Charge chargedUser(const std::string& id, double left) {
    domain::User user = repository::UserWithUUID(id);
    user.DailyQuota = left;
    return {std::move(user), std::nullopt, left};
}

}  // namespace

// A counter passed as nothing keeps the text it had; SetDaily and SetTotal are the calls that
// remove one.
void FakeStore::Store(const std::string& key, std::optional<std::string> daily,
                      std::optional<std::string> total) {
    std::lock_guard guard(lock_);
    stored_.insert(key);
    if (daily) daily_[key] = std::move(*daily);
    if (total) total_[key] = std::move(*total);
}

// The counters stay behind. ChargeCounters then reports the key as not stored, while
// UpdateBandwidth and ChargeBatch do not look at stored_ and still charge it.
void FakeStore::Unstore(const std::string& key) {
    std::lock_guard guard(lock_);
    stored_.erase(key);
}

void FakeStore::SetDaily(const std::string& key, std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    setText(daily_, key, std::move(text));
}

void FakeStore::SetTotal(const std::string& key, std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    setText(total_, key, std::move(text));
}

std::optional<std::string> FakeStore::Daily(const std::string& key) const {
    std::lock_guard guard(lock_);
    return textIn(daily_, key);
}

std::optional<std::string> FakeStore::Total(const std::string& key) const {
    std::lock_guard guard(lock_);
    return textIn(total_, key);
}

std::optional<double> FakeStore::Charged(const std::string& key, double startingQuota) const {
    std::lock_guard guard(lock_);
    const std::optional<double> daily = numberIn(daily_, key);
    const std::optional<double> total = numberIn(total_, key);
    // Charges lower both counters alike, so a difference means that one was changed alone, and no
    // amount can be given. With a starting quota of 100 and both at 97.5, the answer is 2.5.
    if (!daily || !total || *daily != *total) return std::nullopt;
    return startingQuota - *total;
}

// Stays in force until it is called with nothing. The repository calls that use the maps check it
// before they change a counter, a record or a lease.
void FakeStore::Failing(std::optional<Error> error) {
    std::lock_guard guard(lock_);
    failing_ = std::move(error);
}

void FakeStore::ListingFails(std::optional<Error> error) {
    std::lock_guard guard(lock_);
    listingFails_ = std::move(error);
}

// Counts answers of ChargeBatch and ChargeCounters together. A lost answer does not undo the work:
// the charges stay applied and just the reply is replaced by an error.
void FakeStore::LoseAnswers(std::size_t batches) {
    std::lock_guard guard(lock_);
    answersToLose_ = batches;
}

void FakeStore::Replicas(int asked, int acknowledged) {
    std::lock_guard guard(lock_);
    replicas_ = {asked, acknowledged};
}

std::optional<FakeStore::NodeRecord> FakeStore::Record(const std::string& node) const {
    std::lock_guard guard(lock_);
    const auto found = records_.find(node);
    if (found == records_.end()) return std::nullopt;
    return found->second;
}

std::optional<FakeStore::Reached> FakeStore::Values(const std::string& node) const {
    std::lock_guard guard(lock_);
    const auto found = values_.find(node);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> FakeStore::LeaseHolder(const std::string& node) const {
    std::lock_guard guard(lock_);
    const auto found = leases_.find(node);
    if (found == leases_.end()) return std::nullopt;
    return found->second;
}

// The node's record stays, which is how the next reading of the same run comes to be treated as
// kValuesLost.
void FakeStore::DropValues(const std::string& node) {
    std::lock_guard guard(lock_);
    values_.erase(node);
}

// Until HoldNode is called again, ChargeCounters turns the node's readings away with an empty
// holder.
void FakeStore::DropLease(const std::string& node) {
    std::lock_guard guard(lock_);
    leases_.erase(node);
}

// Leases, call tallies and the arranged failures are not part of a snapshot, so GoBackTo leaves
// them as they are at that moment.
FakeStore::Snapshot FakeStore::Contents() const {
    std::lock_guard guard(lock_);
    return {.stored = stored_, .daily = daily_, .total = total_, .marks = marks_,
            .records = records_, .values = values_};
}

void FakeStore::GoBackTo(const Snapshot& snapshot) {
    std::lock_guard guard(lock_);
    stored_ = snapshot.stored;
    daily_ = snapshot.daily;
    total_ = snapshot.total;
    marks_ = snapshot.marks;
    records_ = snapshot.records;
    values_ = snapshot.values;
}

std::size_t FakeStore::UsageBatches() const {
    std::lock_guard guard(lock_);
    return usageBatches_;
}

std::size_t FakeStore::CounterBatches() const {
    std::lock_guard guard(lock_);
    return counterBatches_;
}

std::size_t FakeStore::CountersSent() const {
    std::lock_guard guard(lock_);
    return countersSent_;
}

std::set<std::string> FakeStore::Marks() const {
    std::lock_guard guard(lock_);
    std::set<std::string> marks;
    for (const auto& [batch, refused] : marks_) marks.insert(batch);
    return marks;
}

repository::UserList FakeStore::GetAllUsers() {
    std::lock_guard guard(lock_);
    if (failing_) return {{}, failing_, false};
    if (listingFails_) return {{}, listingFails_, false};
    repository::UserList list;
    for (const std::string& key : stored_) {
        // A stored key that yields no UUID is passed over without failing the listing.
        if (Result<std::string> uuid = repository::UUIDOf(key)) {
            list.users.push_back(repository::UserWithUUID(*std::move(uuid)));
        }
    }
    return list;
}

Result<std::vector<std::optional<double>>> FakeStore::GetDailyQuotas(
    std::span<const std::string> keys) {
    std::lock_guard guard(lock_);
    if (failing_) return std::unexpected(*failing_);
    std::vector<std::optional<double>> quotas;
    // One entry for each key, in the order asked, so that callers can match them by position.
    for (const std::string& key : keys) quotas.push_back(numberIn(daily_, key));
    return quotas;
}

std::string FakeStore::GetKeyByUUID(std::string_view uuid) const {
    return repository::UserKeyOf(uuid);
}

Result<std::string> FakeStore::GetUUIDByKey(std::string_view key) const {
    return repository::UUIDOf(key);
}

// Reads both counters before writing either, so a text that is no number in one leaves both
// untouched. A missing counter starts from 0: a usage of 3 on a new key writes -3 to both.
Result<double> FakeStore::chargeBoth(const std::string& key, double usage) {
    SKERRO_ASSIGN_OR_RETURN(const double daily, counterValue(daily_, key));
    SKERRO_ASSIGN_OR_RETURN(const double total, counterValue(total_, key));
    daily_[key] = FormatFloat(daily - usage);
    total_[key] = FormatFloat(total - usage);
    return daily - usage;
}

// Uses up one of the answers to lose. Callers ask after their work is done, so calls that return
// early do not use one up.
bool FakeStore::loseAnswer() {
    if (answersToLose_ == 0) return false;
    --answersToLose_;
    return true;
}

// Carries no batch id and leaves no mark, so the same call made twice charges twice.
repository::Charge FakeStore::UpdateBandwidth(const std::string& id, const std::string& key,
                                              double usage) {
    std::lock_guard guard(lock_);
    if (failing_) return {std::nullopt, failing_, std::nullopt};
    Result<double> left = chargeBoth(key, usage);
    if (!left) return refusedCharge(left.error(), numberIn(daily_, key), usage);
    return chargedUser(id, *left);
}

repository::BatchCharge FakeStore::ChargeBatch(std::string_view batch,
                                               std::span<const repository::UsageCharge> charges,
                                               repository::Sending sending) {
    std::lock_guard guard(lock_);
    ++usageBatches_;
    if (failing_) {
        // A batch sent again may have been applied by an earlier sending.
        if (sending == repository::Sending::kAgain) return {.unknown = failing_};
        // A first sending that failed is known to have charged nothing, so each charge can carry
        // the error itself.
        return {.charges = std::vector<repository::Charge>(
                    charges.size(), repository::Charge{std::nullopt, failing_, std::nullopt})};
    }
    repository::BatchCharge outcome;
    const std::string id(batch);
    // A marked batch is not charged again; its answer is rebuilt from the mark and the counters as
    // they stand now. The mark holds positions, so a batch sent again must keep its charges in the
    // same order.
    if (const auto marked = marks_.find(id); marked != marks_.end()) {
        for (std::size_t i = 0; i < charges.size(); ++i) {
            const std::optional<double> daily = numberIn(daily_, charges[i].key);
            if (marked->second.contains(i)) {
                outcome.charges.push_back(refusedCharge(
                    Error("ERR charge refused when its batch was first applied",
                          ErrorCode::kRefused, true),
                    daily, charges[i].usage));
            } else if (daily) {
                outcome.charges.push_back(chargedUser(charges[i].id, *daily));
            } else {
                // This charge went in the first time, but the daily counter has since gone or
                // become unreadable, so the user comes back without an amount left.
                outcome.charges.push_back(
                    {repository::UserWithUUID(charges[i].id),
                     Error("redis: nil", ErrorCode::kNotFound), std::nullopt});
            }
        }
    } else {
        std::set<std::size_t> refused;
        for (std::size_t i = 0; i < charges.size(); ++i) {
            Result<double> left = chargeBoth(charges[i].key, charges[i].usage);
            if (left) {
                outcome.charges.push_back(chargedUser(charges[i].id, *left));
            } else {
                refused.insert(i);
                outcome.charges.push_back(refusedCharge(
                    left.error(), numberIn(daily_, charges[i].key), charges[i].usage));
            }
        }
        // A batch that charged nothing leaves no mark.
        if (refused.size() < charges.size()) marks_[id] = std::move(refused);
    }
    // Comes after the charges and the mark, so a caller that sends the same batch again meets the
    // mark.
    if (loseAnswer()) return {.unknown = Error("redis: the answer was lost", ErrorCode::kUnavailable)};
    if (replicas_) {
        outcome.replicas = repository::ReplicaAcknowledgement{.asked = replicas_->first,
                                                              .acknowledged = replicas_->second};
    }
    return outcome;
}

repository::CounterBatch FakeStore::ChargeCounters(
    std::string_view node, const repository::NodeReading& reading,
    std::span<const repository::CounterCharge> charges) {
    // As the counter script does, step by step.
    std::lock_guard guard(lock_);
    ++counterBatches_;
    countersSent_ += charges.size();
    if (failing_) return {.failed = failing_};
    const std::string name(node);
    // Without the lease nothing is compared or charged. An empty holder tells that nobody has the
    // lease, as opposed to another instance.
    if (const auto lease = leases_.find(name);
        lease == leases_.end() || lease->second != reading.instance) {
        return {.heldBy = lease == leases_.end() ? std::string() : lease->second};
    }
    repository::CounterBatch batch;
    const auto kept = records_.find(name);
    const bool hasValues = values_.contains(name);
    bool sameRun = false;
    if (kept != records_.end()) {
        const NodeRecord& record = kept->second;
        // The reading names the recorded run as the one before it, so that run is over, even if
        // boot and start time would match.
        const bool seenEnded = !reading.run.after.empty() && record.run.token == reading.run.after;
        // Equal tokens settle it. Otherwise the boot must match, the starts must lie within the
        // tolerance, and no figure may have dropped.
        sameRun = (!reading.run.token.empty() && record.run.token == reading.run.token) ||
                  (!seenEnded && record.run.boot == reading.run.boot &&
                   std::llabs(record.run.start - reading.run.start) <=
                       repository::kProxyStartTolerance.count() &&
                   reading.figures.NoneLowerThan(record.figures));
        // An equal time passes, so one reading may arrive in several batches or be sent again.
        if (sameRun && reading.readAt < record.readAt) return {.stale = true};
    }
    if (kept == records_.end() && !hasValues) {
        batch.found = repository::NodeFound::kFirst;
    } else if (!sameRun) {
        batch.found = repository::NodeFound::kNewRun;
        // Values of an ended run would be subtracted from counters that began anew; without them
        // the new run's counters count whole.
        values_.erase(name);
    } else if (!hasValues) {
        batch.found = repository::NodeFound::kValuesLost;
    }
    // In a base reading, a counter without a kept value is noted and not charged, since how much
    // of it was charged before is unknown. The second condition extends this to further batches of
    // that same reading.
    const bool base = batch.found == repository::NodeFound::kValuesLost ||
                      (sameRun && kept->second.base == reading.readAt);
    NodeRecord record{.run = reading.run, .figures = reading.figures, .readAt = reading.readAt};
    // Keeping the first start seen stops small differences between readings from adding up until
    // the run no longer matches.
    if (sameRun) record.run.start = kept->second.run.start;
    if (batch.found == repository::NodeFound::kValuesLost) record.base = reading.readAt;
    if (sameRun && !record.base) record.base = kept->second.base;
    if (kept != records_.end()) record.batches = kept->second.batches;
    // The count goes on across runs: a record with 4 batches makes this one the fifth.
    batch.applied = ++record.batches;
    records_[name] = record;
    // Creates the node's entry even when there are no charges, so the next reading does not take
    // the values for lost.
    Reached& reached = values_[name];
    for (const repository::CounterCharge& charge : charges) {
        repository::CounterOutcome& outcome = batch.outcomes.emplace_back();
        std::int64_t up = charge.uplink;
        std::int64_t down = charge.downlink;
        const auto before = reached.find(charge.key);
        const bool had = before != reached.end();
        if (had) {
            // A value lower than the one kept, in one run, counts whole.
            bool back = false;
            // Each direction is judged alone. With 100 up and 50 down kept, a reading of 130 and
            // 20 gives 30 up and the whole 20 down, and wentBack rises by one.
            if (up >= before->second.first) up -= before->second.first; else back = true;
            if (down >= before->second.second) down -= before->second.second; else back = true;
            batch.wentBack += back;
        }
        // A sum of 1572864 gives a usage of 1.5.
        const double usage = static_cast<double>(up + down) / 1048576;
        if (!had && base) {
            reached[charge.key] = {charge.uplink, charge.downlink};
            outcome.kind = repository::CounterOutcome::Kind::kBase;
            outcome.usage = usage;
            continue;
        }
        // The kept values move on even for a user who is not stored, so that usage is not charged
        // later if the user is stored again.
        if (usage == 0 || !stored_.contains(charge.key)) {
            reached[charge.key] = {charge.uplink, charge.downlink};
            if (usage != 0) outcome.kind = repository::CounterOutcome::Kind::kNotStored;
            continue;
        }
        Result<double> left = chargeBoth(charge.key, usage);
        outcome.usage = usage;
        // The kept values stay as they were, so the next reading includes this usage: 100 kept,
        // 130 refused, then 150 charges for 50.
        if (!left) {
            outcome.kind = repository::CounterOutcome::Kind::kRefused;
            outcome.dailyLeft = numberIn(daily_, charge.key);
            outcome.error = left.error();
            continue;
        }
        reached[charge.key] = {charge.uplink, charge.downlink};
        outcome.kind = repository::CounterOutcome::Kind::kCharged;
        outcome.dailyLeft = *left;
        outcome.whole = !had;
    }
    // The counters and kept values have already moved, so charges that went in add no usage when
    // the same reading is sent again.
    if (loseAnswer()) {
        return {.failed = Error("redis: the answer was lost", ErrorCode::kUnavailable)};
    }
    if (replicas_) {
        batch.replicas = repository::ReplicaAcknowledgement{.asked = replicas_->first,
                                                            .acknowledged = replicas_->second};
    }
    return batch;
}

// The duration is not used: a lease lasts until it is released, dropped, forgotten or taken over
// by a caller that names its holder in `replacing`.
Result<repository::NodeHold> FakeStore::HoldNode(std::string_view node, std::string_view instance,
                                                 std::chrono::milliseconds,
                                                 std::string_view replacing) {
    std::lock_guard guard(lock_);
    if (failing_) return std::unexpected(*failing_);
    // Puts the instance in if the node is free; otherwise `lease` points at the present holder,
    // which the next check compares.
    auto [lease, free] = leases_.try_emplace(std::string(node), instance);
    if (free || lease->second == instance || (!replacing.empty() && lease->second == replacing)) {
        lease->second = instance;
        return repository::NodeHold{.held = true};
    }
    return repository::NodeHold{.held = false, .holder = lease->second};
}

// A release by an instance that does not hold the lease changes nothing and still succeeds.
Status FakeStore::ReleaseNode(std::string_view node, std::string_view instance) {
    std::lock_guard guard(lock_);
    if (failing_) return std::unexpected(*failing_);
    if (const auto lease = leases_.find(std::string(node));
        lease != leases_.end() && lease->second == instance) {
        leases_.erase(lease);
    }
    return {};
}


Result<std::optional<repository::KeptValues>> FakeStore::FindKeptValues(
    std::string_view node, const repository::ProxyRunId& run) {
    std::lock_guard guard(lock_);
    if (failing_) return std::unexpected(*failing_);
    std::string found(node);
    // Without a node name, the run is looked for by boot and start time. The loop does not stop at
    // a match, so the last one it meets is taken.
    if (found.empty()) {
        for (const auto& [name, record] : records_) {
            if (record.run.boot == run.boot &&
                std::llabs(record.run.start - run.start) <=
                    repository::kProxyStartTolerance.count()) {
                found = name;
            }
        }
    }
    const auto record = records_.find(found);
    const auto values = values_.find(found);
    // Either half is enough for an answer: a record alone gives no reached values, and values
    // alone give an empty run.
    if (found.empty() || (record == records_.end() && values == values_.end())) {
        return std::optional<repository::KeptValues>();
    }
    repository::KeptValues kept{.node = found, .run = {}, .reached = {}};
    if (record != records_.end()) kept.run = record->second.run;
    if (values != values_.end()) kept.reached.insert(values->second.begin(), values->second.end());
    return std::optional<repository::KeptValues>(std::move(kept));
}

// Clears the lease too, so the node must be held again before its next charge. Counters already
// charged keep their amounts, and an unknown node is no error.
Status FakeStore::ForgetNode(std::string_view node) {
    std::lock_guard guard(lock_);
    if (failing_) return std::unexpected(*failing_);
    const std::string name(node);
    records_.erase(name);
    values_.erase(name);
    leases_.erase(name);
    return {};
}

}  // namespace skerro::testing
