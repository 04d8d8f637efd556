#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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
    // and carried mark entries; settled removes one; doubtful marks one doubtful. Any other record
    // naming an entry clears its doubt, since it states what became of it. A record naming an id
    // not held changes nothing, since an entry settled earlier may still be named by a late record.
    void Apply(Record record);
    // Marks every entry held doubtful: records that could not be read may have been about any.
    void Doubt();
    // Applies a read salvaged from a damaged record (SalvageRecord), unless its id or merged
    // entries show that damage changed them: an id below those already used or not below
    // `nextRead` (the id of the next whole read), or a merged entry not held. Whether it did.
    bool TakeSalvagedRead(const Record& read, std::optional<std::uint64_t> nextRead);

    // The entries, in id order.
    std::vector<Entry> Entries() const;
    // Above every id that an applied record named.
    std::uint64_t NextId() const { return nextId_; }

    // Appends the records that rebuild exactly this state and next id, for a compacted journal.
    void AppendSnapshot(std::string& out) const;

private:
    void use(std::uint64_t id);
    Entry* find(std::uint64_t id);

    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 1;
};

// Bytes of a journal that hold no whole record.
struct Damage {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string reason;  // why the record at `offset` could not be read
};

// The whole records of `records`, applied in order. Bytes that hold no whole record are skipped
// up to the next whole one, if any, and the entries held where they begin are marked doubtful
// (Doubt) unless a later record names them; a read they still hold (SalvageRecord) is taken
// first, so that its usage is named. A record cut short at the end casts no doubt; any other
// damage at the end does.
struct Replayed {
    LiveEntries live{};
    std::size_t wholeBytes = 0;  // up to the end of the last whole record
    // In file order. The last one may run to the end (a cut end): it is past `wholeBytes`.
    std::vector<Damage> damage{};
    // Damage cast doubt on the entries: a rewrite of the file must keep it.
    bool doubted = false;
};
Replayed Replay(std::string_view records);

}  // namespace skerro::journal
