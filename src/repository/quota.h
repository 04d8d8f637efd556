#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "domain/user.h"
#include "repository/charge.h"
#include "storage/client.h"

// The quota counters that all three protocols charge under the user key.
namespace skerro::repository {

// A quota counter's text read as a number, strictly: the whole text, no blanks. Text that is no
// number gives 0 and an error; a number beyond the range of a double gives an infinity of its
// sign and an error.
struct QuotaValue {
    double value = 0;
    std::optional<Error> error;
};
QuotaValue ParseQuota(std::string_view text);

// Reads the daily quota left under `key` into `user.DailyQuota`. A missing field or a failed
// read leaves 0 and gives the error ("redis: nil" for the missing field).
std::optional<Error> ReadDailyQuota(storage::Client& client, std::string_view key,
                                    domain::User& user);

// Makes the record of a charged user from its identifier in its protocol.
using RecordOf = domain::User (*)(std::string id);

// What becomes of a charge one of whose decrements the store refused as it ran (a field that is
// no number, a key of another type) while the other was applied.
enum class HalfApplied : std::uint8_t {
    kStands,  // the applied decrement stands; the charge's error says it may have been applied
    kUndone,  // the applied decrement is undone by an increment, and the charge is refused,
              // certainly not applied; when the undoing fails it stands, as with kStands
};

// Charges every one of `charges`: per charge the daily and the total decrement in one
// transaction, then the read-back of the daily quota, with the commands of all charges written to
// one connection before the replies are read. One outcome per charge, in order (see Charge).
// A charge of which the store certainly applied nothing, for a cause worth another attempt
// (no connection, a busy server), is sent again, up to four attempts in all; nothing that may
// have been applied is ever sent again. Keep batches to a few hundred charges: the replies
// wait in the socket buffers until every command is written.
std::vector<Charge> ChargeUsages(storage::Client& client, std::span<const UsageCharge> charges,
                                 RecordOf recordOf, HalfApplied halfApplied = HalfApplied::kStands);

}  // namespace skerro::repository
