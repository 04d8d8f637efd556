#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace skerro::delivery::vless {

// Usage read from the proxy that has not settled in the store yet. The proxy resets a counter as
// it reports it, so from that moment the ledger is the only place that knows the amount. Each
// entry is in hand (read, not yet sent), sent (its charge may have reached the store, the
// answer has not come), or carried (the store certainly did not take it; it goes with the
// user's next charge, or alone at the end of the next cycle). Safe for concurrent use.
class Ledger {
public:
    using Id = std::uint64_t;
    enum class State : std::uint8_t { kInHand, kSent, kCarried };

    struct Entry {
        Id id = 0;
        std::string uuid;
        std::string key;
        double usage = 0;  // mebibytes
        State state = State::kInHand;
    };

    // An entry in hand, ready to be charged.
    struct Opened {
        Id id = 0;
        std::string uuid;
        std::string key;
        double usage = 0;
    };

    // Starts a cycle; usage carried from here on belongs to it. Returns its number.
    std::uint64_t BeginCycle();

    // Enters usage read for a user, together with what is carried for the user's key. Nothing
    // when the user had no traffic and nothing is carried.
    std::optional<Opened> Open(const std::string& uuid, const std::string& key, double usage,
                               bool traffic);
    // Takes back into hand what was carried before cycle `cycle` began, for users whose next
    // charge did not come.
    std::vector<Opened> ReopenCarriedBefore(std::uint64_t cycle);

    // Marks the entries as sent; false, marking nothing, once the ledger is closed.
    bool MarkSent(std::span<const Id> ids);
    // The store answered: the entry is done with.
    void Settle(Id id);
    // The store certainly did not take the entry: it is carried.
    void Carry(Id id);

    // The usage carried now, in mebibytes.
    double CarriedUsage();

    // Closes the ledger: nothing may be sent any more. Returns every entry not settled.
    std::vector<Entry> Close();

private:
    struct Record {
        Entry entry;
        std::uint64_t carriedIn = 0;  // the cycle in which it was carried
    };

    std::mutex lock_;
    std::unordered_map<Id, Record> records_;
    std::unordered_map<std::string, Id> carriedByKey_;
    Id nextId_ = 1;
    std::uint64_t cycle_ = 0;
    bool closed_ = false;
};

}  // namespace skerro::delivery::vless
