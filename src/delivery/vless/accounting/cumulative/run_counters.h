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
// bytes (some 60 bytes a user in all); any other text as it is. Not thread-safe: fed by the
// accounting alone, its confirmations under the caller's lock.
class RunCounters {
public:
    struct Values {
        std::int64_t uplink = 0;
        std::int64_t downlink = 0;
        bool operator==(const Values&) const = default;
    };

    // A reading begins: values entered from now on are its own.
    void BeginReading() { ++reading_; }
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
    struct Entry {
        Values read;
        Values confirmed{-1, -1};  // none yet
        std::uint32_t reading = 0;  // the reading that last found the user
    };

    Entry& entry(std::string_view uuid);

    absl::flat_hash_map<repository::PackedUuid, Entry> packed_;
    absl::flat_hash_map<std::string, Entry> others_;
    std::uint32_t reading_ = 0;
};

}  // namespace skerro::delivery::vless
