#include "delivery/vless/ledger.h"

namespace skerro::delivery::vless {

std::uint64_t Ledger::BeginCycle() {
    std::lock_guard guard(lock_);
    return ++cycle_;
}

std::optional<Ledger::Opened> Ledger::Open(const std::string& uuid, const std::string& key,
                                           double usage, bool traffic) {
    std::lock_guard guard(lock_);
    if (auto carried = carriedByKey_.find(key); carried != carriedByKey_.end()) {
        usage += records_.at(carried->second).entry.usage;
        records_.erase(carried->second);
        carriedByKey_.erase(carried);
    } else if (!traffic) {
        return std::nullopt;
    }
    const Id id = nextId_++;
    records_.emplace(id, Record{Entry{id, uuid, key, usage, State::kInHand}});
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
        record.entry.state = State::kInHand;
        const Entry& entry = record.entry;
        reopened.push_back(Opened{entry.id, entry.uuid, entry.key, entry.usage});
        it = carriedByKey_.erase(it);
    }
    return reopened;
}

bool Ledger::MarkSent(std::span<const Id> ids) {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    for (Id id : ids) records_.at(id).entry.state = State::kSent;
    return true;
}

void Ledger::Settle(Id id) {
    std::lock_guard guard(lock_);
    records_.erase(id);
}

void Ledger::Carry(Id id) {
    std::lock_guard guard(lock_);
    auto it = records_.find(id);
    if (it == records_.end()) return;
    Record& record = it->second;
    // One carried entry per key: a second one joins the first.
    if (auto [carried, added] = carriedByKey_.try_emplace(record.entry.key, id); !added) {
        records_.at(carried->second).entry.usage += record.entry.usage;
        records_.erase(it);
        return;
    }
    record.entry.state = State::kCarried;
    record.carriedIn = cycle_;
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
    std::vector<Entry> unsettled;
    unsettled.reserve(records_.size());
    for (auto& [id, record] : records_) unsettled.push_back(record.entry);
    return unsettled;
}

}  // namespace skerro::delivery::vless
