#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "repository/packed_uuid.h"

namespace skerro::delivery::vless {

// The counters of this daemon's users in one run of the proxy: per user, the values the reading
// under way found, and the values the store confirmed the user's charges reached, so that a cycle
// sends the store only the users whose counters moved. A dashed lower-case UUID is held as its 16
// bytes, with the values and what is known of them in one packed entry (some 45 bytes a user in
// all, the table's free places counted); any other text as it is. Not thread-safe: fed by the accounting alone; confirmations of distinct
// users may come from several threads at once, as they touch only their own users.
class RunCounters {
public:
    struct Values {
        std::int64_t uplink = 0;
        std::int64_t downlink = 0;
        bool operator==(const Values&) const = default;
    };

    // A reading begins: values entered from now on are its own. Room is made for `users` users at
    // once, so that the table does not grow while the answer is held.
    void BeginReading(std::size_t users);
    // One counter of the reading: the uplink or downlink of the user `uuid`.
    void Enter(std::string_view uuid, bool uplink, std::int64_t value);
    // Gives `send` each user the reading found whose values the store has not confirmed, or
    // every user it found when `everyone`.
    void ForEachToSend(bool everyone,
                       const std::function<void(std::string_view uuid, Values read)>& send) const;
    // The store confirmed that the user's charges reached `values`.
    void Confirm(std::string_view uuid, Values values);
    // Users the store confirmed in this run whose counters the reading did not find: a proxy's
    // counters last until it stops, so the proxy that answered is another run.
    std::size_t Vanished() const;
    // The run is over: nothing of it is kept.
    void Clear();
    std::size_t Users() const { return packed_.size() + others_.size(); }

private:
    // What is known of an entry, as bits.
    enum State : std::uint8_t {
        kUplinkFound = 1,    // by the reading under way, or the last one
        kDownlinkFound = 2,
        kFound = kUplinkFound | kDownlinkFound,
        kConfirmed = 4,      // the store's values are the entry's
        kEverConfirmed = 8,  // the store confirmed values of the user in this run
    };
    // Packed: 17 bytes, where alignment would make 24 of them.
    struct [[gnu::packed]] Entry {
        std::int64_t uplink = 0;  // as the reading that last found the user found them
        std::int64_t downlink = 0;
        std::uint8_t state = 0;
    };

    Entry& entry(std::string_view uuid);
    Entry* find(std::string_view uuid);
    // The user's values as that reading found them: a counter it did not find counts nothing.
    static Values found(const Entry& user);

    absl::flat_hash_map<repository::PackedUuid, Entry> packed_;
    absl::flat_hash_map<std::string, Entry> others_;
};

}  // namespace skerro::delivery::vless
