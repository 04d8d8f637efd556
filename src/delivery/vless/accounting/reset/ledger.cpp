#include "delivery/vless/accounting/reset/ledger.h"

#include <algorithm>
#include <map>
#include <utility>

namespace skerro::delivery::vless {
namespace {

// Past this size a journal is rewritten holding only what is not settled.
constexpr std::uint64_t kCompactAt = 4 * 1024 * 1024;
// A journal that keeps failing is told of at most this often.
constexpr auto kRetellFailureAfter = std::chrono::minutes(1);

Ledger::Opened openedOf(const Ledger::Entry& entry) {
    return {entry.id, entry.uuid, entry.key, entry.usage};
}

}  // namespace

Ledger::Ledger(std::shared_ptr<journal::UsageJournal> journal, JournalFailure failure)
    : journal_(std::move(journal)), failure_(std::move(failure)) {
    if (journal_ == nullptr) return;
    const journal::Recovered& recovered = journal_->Recovery();
    nextId_ = recovered.nextId;
    std::lock_guard guard(lock_);
    std::map<std::string, std::size_t> batchIndex;
    for (const Entry& entry : recovered.entries) {
        Record record{.entry = entry, .heldIds = {entry.id}, .heldUsage = entry.usage};
        if (entry.state == State::kSent) {
            // Its batch is sent again under the same identity: the store tells what it took.
            auto [at, added] = batchIndex.emplace(entry.batch, unresolvedAtStart_.size());
            if (added) unresolvedAtStart_.push_back({entry.batch, entry.sentAt, {}});
            unresolvedAtStart_[at->second].entries.push_back(openedOf(entry));
            records_.emplace(entry.id, std::move(record));
        } else if (entry.doubtful) {
            unsettledAtStart_.push_back(entry);
        } else {
            // Never sent: as good as carried, and charged before anything else.
            carry(std::move(record));
        }
    }
}

void Ledger::NameUnsettledAtStart(const std::function<void(const Entry&)>& name) {
    std::lock_guard guard(lock_);
    for (const Entry& entry : std::exchange(unsettledAtStart_, {})) {
        name(entry);
        journal(journal_->Settled(entry.id));
    }
}

std::vector<Ledger::SentBatch> Ledger::TakeUnresolvedAtStart() {
    std::lock_guard guard(lock_);
    return std::exchange(unresolvedAtStart_, {});
}

std::uint64_t Ledger::BeginCycle() {
    std::lock_guard guard(lock_);
    return ++cycle_;
}

std::optional<Ledger::Opened> Ledger::Open(const std::string& uuid, const std::string& key,
                                           double usage, bool traffic) {
    std::lock_guard guard(lock_);
    std::vector<Record> merged;
    if (auto carried = carriedByKey_.find(key); carried != carriedByKey_.end()) {
        merged.push_back(std::move(records_.at(carried->second)));
        records_.erase(carried->second);
        carriedByKey_.erase(carried);
    } else if (!traffic) {
        return std::nullopt;
    }
    Record& record = enter(Entry{.uuid = uuid, .key = key, .usage = usage}, merged);
    return openedOf(record.entry);
}

void Ledger::Add(Opened& usage, double more) {
    std::lock_guard guard(lock_);
    auto it = records_.find(usage.id);
    if (it == records_.end()) return;
    Record merged[] = {std::move(it->second)};
    records_.erase(it);
    Record& record = enter(Entry{.uuid = usage.uuid, .key = usage.key, .usage = more}, merged);
    usage = openedOf(record.entry);
}

Ledger::Record& Ledger::enter(Entry entry, std::span<Record> merged) {
    entry.id = nextId_++;
    entry.state = State::kInHand;
    Record record;
    for (Record& taken : merged) {
        entry.usage += taken.entry.usage;
        record.heldIds.insert(record.heldIds.end(), taken.heldIds.begin(), taken.heldIds.end());
        record.heldUsage += taken.heldUsage;
    }
    record.entry = std::move(entry);
    // One record takes the merged usage over: a crash leaves it in one entry, never two.
    hold(record);
    const Id id = record.entry.id;
    return records_.emplace(id, std::move(record)).first->second;
}

bool Ledger::hold(Record& record) {
    const Entry& entry = record.entry;
    if (journal_ == nullptr) return false;
    if (record.heldIds.size() == 1 && record.heldIds[0] == entry.id) return true;
    if (!journal(journal_->Read(entry.id, entry.uuid, entry.key, entry.usage, record.heldIds))) {
        return false;
    }
    record.heldIds = {entry.id};
    record.heldUsage = entry.usage;
    return true;
}

std::vector<Ledger::Opened> Ledger::ReopenCarriedBefore(std::uint64_t cycle) {
    std::lock_guard guard(lock_);
    std::vector<Opened> reopened;
    for (auto it = carriedByKey_.begin(); it != carriedByKey_.end();) {
        Record& record = records_.at(it->second);
        if (record.carriedIn >= cycle) {
            ++it;
            continue;
        }
        // The journal needs no record: at a restart, in hand and carried alike are charged.
        record.entry.state = State::kInHand;
        reopened.push_back(openedOf(record.entry));
        it = carriedByKey_.erase(it);
    }
    return reopened;
}

Ledger::Dispatch Ledger::MarkSent(std::span<const Id> ids, const std::string& batch,
                                  std::int64_t sentAt) {
    {
        std::lock_guard guard(lock_);
        if (closed_) return Dispatch::kClosed;
        if (journal_ != nullptr) {
            // The journal must hold every entry, and the batch, before anything goes: else a
            // restart would charge again what the store took.
            bool held = true;
            for (Id id : ids) held = hold(records_.at(id)) && held;
            if (!held || !journal(journal_->Sent(ids, batch, sentAt))) {
                return Dispatch::kNotJournaled;
            }
        }
        for (Id id : ids) {
            Entry& entry = records_.at(id).entry;
            entry.state = State::kSent;
            entry.batch = batch;
            entry.sentAt = sentAt;
        }
        if (journal_ == nullptr) return Dispatch::kGo;
    }
    // One sync for the batch, covering the reads before it. Others go on meanwhile.
    const Status synced = journal_->Sync();
    std::lock_guard guard(lock_);
    if (!journal(synced)) return Dispatch::kNotJournaled;
    journalFailing_ = false;
    return Dispatch::kGo;
}

void Ledger::Settle(Id id) {
    std::lock_guard guard(lock_);
    if (closed_) return;  // the daemon is ending: the journal keeps what it had at the close
    if (records_.erase(id) > 0 && journal_ != nullptr) journal(journal_->Settled(id));
}

void Ledger::Carry(Id id) {
    std::lock_guard guard(lock_);
    if (closed_) return;
    auto it = records_.find(id);
    if (it == records_.end()) return;
    Record record = std::move(it->second);
    records_.erase(it);
    if (journal_ != nullptr) journal(journal_->Carried(id));
    carry(std::move(record));
}

void Ledger::carry(Record record) {
    // One carried entry per key: a second one joins the first, as a new entry that takes both
    // over in one record.
    if (auto carried = carriedByKey_.find(record.entry.key); carried != carriedByKey_.end()) {
        Record merged[] = {std::move(record), std::move(records_.at(carried->second))};
        records_.erase(carried->second);
        carriedByKey_.erase(carried);
        Entry joined{.uuid = merged[0].entry.uuid, .key = merged[0].entry.key};
        Record& entered = enter(std::move(joined), merged);
        record = std::move(entered);
        records_.erase(record.entry.id);
        if (journal_ != nullptr) journal(journal_->Carried(record.entry.id));
    }
    record.entry.state = State::kCarried;
    record.carriedIn = cycle_;
    const Id id = record.entry.id;
    carriedByKey_.emplace(record.entry.key, id);
    records_.emplace(id, std::move(record));
}

double Ledger::CarriedUsage() {
    std::lock_guard guard(lock_);
    double usage = 0;
    for (const auto& [key, id] : carriedByKey_) usage += records_.at(id).entry.usage;
    return usage;
}

std::size_t Ledger::CarriedUsers() {
    std::lock_guard guard(lock_);
    return carriedByKey_.size();
}

Ledger::Unsettled Ledger::Close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    if (journal_ != nullptr) journal(journal_->Sync());
    Unsettled unsettled;
    for (auto& [id, record] : records_) {
        if (record.heldUsage > 0 || !record.heldIds.empty()) ++unsettled.kept;
        // What the journal does not hold of it: all of it without a journal.
        if (record.heldIds.size() == 1 && record.heldIds[0] == id) continue;
        Entry unheld = record.entry;
        unheld.usage -= record.heldUsage;
        if (unheld.usage > 0) unsettled.unheld.push_back(std::move(unheld));
    }
    return unsettled;
}

bool Ledger::Closed() {
    std::lock_guard guard(lock_);
    return closed_;
}

void Ledger::CompactJournal() {
    std::lock_guard guard(lock_);
    if (journal_ == nullptr || journal_->Size() < kCompactAt) return;
    journal(journal_->Compact());
}

bool Ledger::journal(const Status& written) {
    if (written) return true;
    const auto now = std::chrono::steady_clock::now();
    const bool toldRecently = failureToldAt_ != std::chrono::steady_clock::time_point{} &&
                              now - failureToldAt_ < kRetellFailureAfter;
    if (!journalFailing_ && !toldRecently && failure_) {
        failure_(written.error());
        failureToldAt_ = now;
    }
    journalFailing_ = true;
    return false;
}

}  // namespace skerro::delivery::vless
