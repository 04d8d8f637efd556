#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace skerro::storage {

// What one Sentinel named as the master: its address, and the configuration epoch under which
// it learnt it (none when the Sentinel would not tell).
struct SentinelView {
    std::string sentinel;
    std::string address;
    std::optional<std::int64_t> epoch;
};

// The master to follow among `views` (one per Sentinel that named one, in the order listed):
// the address named under the highest configuration epoch, so that a Sentinel cut off with an
// old master loses to one that saw the failover; among addresses of equal epoch, the one most
// Sentinels name, then the one listed first. Empty when `views` is.
std::string ChooseMaster(std::span<const SentinelView> views);

}  // namespace skerro::storage
