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
    // kSent: the identity of the batch whose charge carried it, under which the store applies
    // it at most once; empty for an entry sent by a version that gave batches no identity.
    std::string batch{};
    std::int64_t sentAt = 0;  // kSent: when its batch was first sent, seconds since the epoch
    // The journal cannot tell what became of it: a damaged record, followed by others, may
    // have been about it. Such an entry is never charged blindly.
    bool doubtful = false;

    bool operator==(const Entry&) const = default;
};

}  // namespace skerro::journal
