#include "delivery/vless/ledger.h"

#include <utility>

namespace skerro::delivery::vless {
namespace {

// Past this size a journal is rewritten holding only what is not settled.
constexpr std::uint64_t kCompactAt = 4 * 1024 * 1024;

}  // namespace

Ledger::Ledger(std::shared_ptr<journal::UsageJournal> journal, JournalFailure failure)
    : journal_(std::move(journal)), failure_(std::move(failure)) {
    if (journal_ == nullptr) return;
    const journal::Recovered& recovered = journal_->Recovery();
    nextId_ = recovered.nextId;
    std::lock_guard guard(lock_);
    for (const Entry& entry : recovered.entries) {
        if (entry.state == State::kSent) {
            unsettledAtStart_.push_back(entry);
            this->journal(journal_->Settled(entry.id));
        } else {
            // Never sent: as good as carried, and charged before anything else.
            carry(entry);
        }
    }
}

std::vector<Ledger::Entry> Ledger::TakeUnsettledAtStart() {
    std::lock_guard guard(lock_);
    return std::exchange(unsettledAtStart_, {});
}

std::uint64_t Ledger::BeginCycle() {
    std::lock_guard guard(lock_);
    return ++cycle_;
}

std::optional<Ledger::Opened> Ledger::Open(const std::string& uuid, const std::string& key,
                                           double usage, bool traffic) {
    std::lock_guard guard(lock_);
    std::vector<Id> merged;
    if (auto carried = carriedByKey_.find(key); carried != carriedByKey_.end()) {
        usage += records_.at(carried->second).entry.usage;
        merged.push_back(carried->second);
        records_.erase(carried->second);
        carriedByKey_.erase(carried);
    } else if (!traffic) {
        return std::nullopt;
    }
    const Id id = nextId_++;
    records_.emplace(id, Record{Entry{id, uuid, key, usage, State::kInHand}});
    // One record takes the carried usage over: a crash leaves it in one entry, never two.
    if (journal_ != nullptr) journal(journal_->Read(id, uuid, key, usage, merged));
    return Opened{id, uuid, key, usage};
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
        const Entry& entry = record.entry;
        reopened.push_back(Opened{entry.id, entry.uuid, entry.key, entry.usage});
        it = carriedByKey_.erase(it);
    }
    return reopened;
}

bool Ledger::MarkSent(std::span<const Id> ids) {
    {
        std::lock_guard guard(lock_);
        if (closed_) return false;
        for (Id id : ids) records_.at(id).entry.state = State::kSent;
        if (journal_ == nullptr) return true;
        journal(journal_->Sent(ids));
    }
    // One sync for the batch, covering the reads before it: from here a crash may leave a
    // charge that reached the store, and the journal must say so. Others go on meanwhile.
    const Status synced = journal_->Sync();
    std::lock_guard guard(lock_);
    journal(synced);
    return true;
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
    Entry entry = std::move(it->second.entry);
    records_.erase(it);
    if (journal_ != nullptr) journal(journal_->Carried(entry.id));
    carry(std::move(entry));
}

void Ledger::carry(Entry entry) {
    // One carried entry per key: a second one joins the first, as a new entry that takes both
    // over in one record.
    if (auto carried = carriedByKey_.find(entry.key); carried != carriedByKey_.end()) {
        const Id joined = carried->second;
        entry.usage += records_.at(joined).entry.usage;
        records_.erase(joined);
        const Id merged[] = {joined, entry.id};
        entry.id = nextId_++;
        if (journal_ != nullptr) {
            journal(journal_->Read(entry.id, entry.uuid, entry.key, entry.usage, merged));
            journal(journal_->Carried(entry.id));
        }
        carriedByKey_.erase(carried);
    }
    entry.state = State::kCarried;
    carriedByKey_.emplace(entry.key, entry.id);
    records_.emplace(entry.id, Record{std::move(entry), cycle_});
}

double Ledger::CarriedUsage() {
    std::lock_guard guard(lock_);
    double usage = 0;
    for (const auto& [key, id] : carriedByKey_) usage += records_.at(id).entry.usage;
    return usage;
}

std::vector<Ledger::Entry> Ledger::Close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    if (journal_ != nullptr) journal(journal_->Sync());
    std::vector<Entry> unsettled;
    unsettled.reserve(records_.size());
    for (auto& [id, record] : records_) unsettled.push_back(record.entry);
    return unsettled;
}

void Ledger::CompactJournal() {
    std::lock_guard guard(lock_);
    if (journal_ == nullptr || journal_->Size() < kCompactAt) return;
    journal(journal_->Compact());
}

void Ledger::journal(const Status& written) {
    if (written) {
        journalFailing_ = false;
        return;
    }
    if (!journalFailing_ && failure_) failure_(written.error());
    journalFailing_ = true;
}

}  // namespace skerro::delivery::vless
