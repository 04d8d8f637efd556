#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "journal/entry.h"
#include "journal/usage_journal.h"

namespace skerro::delivery::vless {

// Usage read from the proxy that has not settled in the store yet. The proxy resets a counter as
// it reports it, so from that moment the ledger is the only place that knows the amount. Each
// entry is in hand (read, not yet sent), sent (its charge may have reached the store, the
// answer has not come), or carried (the store certainly did not take it; it goes with the
// user's next charge, or alone at the end of the next cycle). With a journal, every change is
// written to it as it is made, so that a restart finds what was read and not settled. Safe for
// concurrent use.
class Ledger {
public:
    using Id = std::uint64_t;
    using State = journal::State;
    using Entry = journal::Entry;
    // Told when the journal refuses a record, and not again until it has taken one.
    using JournalFailure = std::function<void(const Error&)>;

    // An entry in hand, ready to be charged.
    struct Opened {
        Id id = 0;
        std::string uuid;
        std::string key;
        double usage = 0;
    };

    // Without a journal, entries live in memory only. With one, what it held at its opening is
    // taken in: entries never sent are carried, to be charged first; entries that may have
    // reached the store are dropped, and returned by TakeUnsettledAtStart for the log.
    explicit Ledger(std::shared_ptr<journal::UsageJournal> journal = nullptr,
                    JournalFailure failure = {});

    // The entries of the journal, at its opening, whose charge may have reached the store:
    // they are not charged again. Empty after the first call.
    std::vector<Entry> TakeUnsettledAtStart();

    // Starts a cycle; usage carried from here on belongs to it. Returns its number.
    std::uint64_t BeginCycle();

    // Enters usage read for a user, together with what is carried for the user's key. Nothing
    // when the user had no traffic and nothing is carried.
    std::optional<Opened> Open(const std::string& uuid, const std::string& key, double usage,
                               bool traffic);
    // Takes back into hand what was carried before cycle `cycle` began, for users whose next
    // charge did not come.
    std::vector<Opened> ReopenCarriedBefore(std::uint64_t cycle);

    // Marks the entries as sent, durably when there is a journal; false, marking nothing, once
    // the ledger is closed.
    bool MarkSent(std::span<const Id> ids);
    // The store answered: the entry is done with.
    void Settle(Id id);
    // The store certainly did not take the entry: it is carried.
    void Carry(Id id);

    // The usage carried now, in mebibytes.
    double CarriedUsage();

    // Closes the ledger, for the end of the daemon: nothing may be sent any more, and later
    // answers change nothing. Makes the journal durable, and returns every entry not settled.
    std::vector<Entry> Close();
    bool Journaled() const { return journal_ != nullptr; }
    // Rewrites the journal small, when it has grown past a bound.
    void CompactJournal();

private:
    struct Record {
        Entry entry;
        std::uint64_t carriedIn = 0;  // the cycle in which it was carried
    };

    // Enters a carried entry, joining the one already carried for its key.
    void carry(Entry entry);
    // Writes to the journal, if any, and tells a refusal once.
    void journal(const Status& written);

    std::shared_ptr<journal::UsageJournal> journal_;
    JournalFailure failure_;
    bool journalFailing_ = false;

    std::mutex lock_;
    std::unordered_map<Id, Record> records_;
    std::unordered_map<std::string, Id> carriedByKey_;
    std::vector<Entry> unsettledAtStart_;
    Id nextId_ = 1;
    std::uint64_t cycle_ = 0;
    bool closed_ = false;
};

}  // namespace skerro::delivery::vless
