#pragma once

#include <cstdint>
#include <string>

namespace skerro::journal {

// Where an entry's usage stands: read and not yet sent, sent with no answer yet (its charge may
// have reached the store), or certainly refused by the store and waiting for a later charge.
enum class State : std::uint8_t { kInHand, kSent, kCarried };

// Usage read for one user and not settled in the store.
struct Entry {
    std::uint64_t id = 0;
    std::string uuid;
    std::string key;
    double usage = 0;  // mebibytes
    State state = State::kInHand;

    bool operator==(const Entry&) const = default;
};

}  // namespace skerro::journal
