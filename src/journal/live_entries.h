#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "journal/entry.h"
#include "journal/record.h"

namespace skerro::journal {

// The entries that a sequence of records leaves unsettled, and the next unused id.
class LiveEntries {
public:
    // Applies one record: a read makes an entry in hand and drops the entries it merged; sent
    // and carried mark entries; settled removes one. A record naming an id not held changes
    // nothing, since an entry settled earlier may still be named by a late record.
    void Apply(Record record);

    // The entries, in id order.
    std::vector<Entry> Entries() const;
    // Above every id that an applied record named.
    std::uint64_t NextId() const { return nextId_; }

    // Appends the records that rebuild exactly this state and next id, for a compacted journal.
    void AppendSnapshot(std::string& out) const;

private:
    void use(std::uint64_t id);

    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 1;
};

// The records at the start of `records`, applied in order up to the first one that is not whole.
struct Replayed {
    LiveEntries live{};
    std::size_t wholeBytes = 0;  // the length of the records applied
    std::string tailReason;      // why the bytes after them were not read; empty when none are left
};
Replayed Replay(std::string_view records);

}  // namespace skerro::journal
