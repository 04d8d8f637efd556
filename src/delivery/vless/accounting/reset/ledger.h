#pragma once

#include <chrono>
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
// entry is in hand (read, not yet sent), sent (in a batch under the batch's identity, whose
// answer has not come: the batch is sent again, unchanged, until it comes), or carried (the store
// certainly did not take it; it goes with the user's next charge, or alone at the end of the next
// cycle). With a journal, every change is written to it as it is made, and a batch goes out only
// once the journal durably holds it, so that a restart finds what was read and not settled, and
// the batches to send again. Safe for concurrent use.
class Ledger {
public:
    using Id = std::uint64_t;
    using State = journal::State;
    using Entry = journal::Entry;
    // Told when the journal refuses a record; not again until a batch was durably journaled
    // since, and then not within a minute of the last time.
    using JournalFailure = std::function<void(const Error&)>;

    // An entry in hand, ready to be charged.
    struct Opened {
        Id id = 0;
        std::string uuid;
        std::string key;
        double usage = 0;
    };

    // Entries sent together under one identity, in id order.
    struct SentBatch {
        std::string id;
        std::int64_t sentAt = 0;  // when first sent, seconds since the epoch
        std::vector<Opened> entries;
    };

    // Whether a batch may go to the store.
    enum class Dispatch : std::uint8_t {
        kGo,
        kClosed,        // the ledger is closed: nothing is sent any more
        kNotJournaled,  // the journal could not durably hold it: it stays unsent
    };

    // Without a journal, entries live in memory only. With one, what it held at its opening is
    // taken in: entries never sent are carried, to be charged first; batches sent are returned
    // by TakeUnresolvedAtStart, to be sent again; entries whose fate the journal cannot tell are
    // named by NameUnsettledAtStart.
    explicit Ledger(std::shared_ptr<journal::UsageJournal> journal = nullptr,
                    JournalFailure failure = {});

    // Gives `name` each entry of the journal, at its opening, whose charge may have reached the
    // store with no identity to tell (hidden by a damaged record), then drops it for good: it is
    // never charged again.
    void NameUnsettledAtStart(const std::function<void(const Entry&)>& name);
    // The batches of the journal, at its opening, sent with no answer. Empty after the first call.
    std::vector<SentBatch> TakeUnresolvedAtStart();

    // Starts a cycle; usage carried from here on belongs to it. Returns its number.
    std::uint64_t BeginCycle();

    // Enters usage read for a user, together with what is carried for the user's key. Nothing
    // when the user had no traffic and nothing is carried.
    std::optional<Opened> Open(const std::string& uuid, const std::string& key, double usage,
                               bool traffic);
    // Adds usage read later for the same user to an entry in hand (its second counter).
    void Add(Opened& usage, double more);
    // Takes back into hand what was carried before cycle `cycle` began, for users whose next
    // charge did not come.
    std::vector<Opened> ReopenCarriedBefore(std::uint64_t cycle);

    // Marks the entries as sent in batch `batch` at `sentAt` (seconds since the epoch), durably
    // when there is a journal, before the batch may go.
    Dispatch MarkSent(std::span<const Id> ids, const std::string& batch, std::int64_t sentAt);
    // The store answered: the entry is done with.
    void Settle(Id id);
    // The store certainly did not take the entry: it is carried.
    void Carry(Id id);

    // The usage carried now, in mebibytes, and the users it is carried for.
    double CarriedUsage();
    std::size_t CarriedUsers();

    // What Close leaves: entries the journal keeps for the next start, and usage it does not
    // hold (all of it without a journal), to be named.
    struct Unsettled {
        std::size_t kept = 0;
        std::vector<Entry> unheld;
    };
    // Closes the ledger, for the end of the daemon: nothing may be sent any more, and later
    // answers change nothing. Makes the journal durable.
    Unsettled Close();
    bool Closed();
    bool Journaled() const { return journal_ != nullptr; }
    // Rewrites the journal small, when it has grown past a bound.
    void CompactJournal();

private:
    struct Record {
        Entry entry;
        std::uint64_t carriedIn = 0;  // the cycle in which it was carried
        // The entries whose usage the journal holds for this one: itself once its own record is
        // written, else those it merged, as the journal still has them, with their usage.
        std::vector<Id> heldIds{};
        double heldUsage = 0;
    };

    // Makes an entry in hand of `usage` taking over `merged` (all gone from records_), and
    // journals it.
    Record& enter(Entry entry, std::span<Record> merged);
    // Enters a carried entry, joining the one already carried for its key.
    void carry(Record record);
    // Writes the entry's own record to the journal, if it does not hold it yet.
    bool hold(Record& record);
    // Writes to the journal, if any, and tells a refusal (see JournalFailure).
    bool journal(const Status& written);

    std::shared_ptr<journal::UsageJournal> journal_;
    JournalFailure failure_;
    bool journalFailing_ = false;
    std::chrono::steady_clock::time_point failureToldAt_{};

    std::mutex lock_;
    std::unordered_map<Id, Record> records_;
    std::unordered_map<std::string, Id> carriedByKey_;
    std::vector<Entry> unsettledAtStart_;
    std::vector<SentBatch> unresolvedAtStart_;
    Id nextId_ = 1;
    std::uint64_t cycle_ = 0;
    bool closed_ = false;
};

}  // namespace skerro::delivery::vless
