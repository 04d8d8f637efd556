#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/connection.h"
#include "storage/logger.h"

namespace skerro::storage {

// What a server's INFO tells of how it keeps what it acknowledged.
struct StoreSettings {
    bool appendOnly = false;       // aof_enabled
    std::uint64_t maxMemory = 0;   // maxmemory; 0: no limit
    std::string evictionPolicy{};  // maxmemory_policy
};

// What the daemon keeps in the store without a lifetime, which an eviction policy may take, and
// what its going costs: the eviction line names both, as the way counters are read decides them.
struct EvictionStake {
    std::string keys{};     // the keys, as the line names them ("skerro:charge:*")
    std::string atStake{};  // what is lost, or charged twice, when they are evicted
};

// Reads the settings from the texts of INFO persistence and INFO memory ("name:value" lines);
// a line that is missing leaves its default.
StoreSettings ParseStoreSettings(std::string_view persistence, std::string_view memory);

// Asks the server on `connection` (at `address`) for its settings with INFO and logs, at error
// level, each one that loses charges: an eviction policy other than noeviction under a memory
// limit ("store may evict charge records", with the keys and what is at stake of `stake`), and
// no append-only file ("store keeps no append-only file: a crash loses recent charges"), each
// naming the setting to change. Fails with the server's text when it refuses INFO (an ACL), or
// when the connection fails.
[[nodiscard]] Status CheckStoreSettings(Connection& connection, const std::string& address,
                                        const EvictionStake& stake, const Logger& log);

}  // namespace skerro::storage
