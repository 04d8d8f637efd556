#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "domain/user.h"
#include "repository/interfaces.h"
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

// Subtracts `usage` from the daily and then the total quota under `key`, then reads the daily
// quota back into `user`. A failed first decrement is returned as the store gave it; after a
// failed second one the daily decrement stands, so the error never claims nothing was applied.
// Neither decrement is ever sent twice.
Charge ChargeUsage(storage::Client& client, std::string_view key, double usage, domain::User user);

}  // namespace skerro::repository
