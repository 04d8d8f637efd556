#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "domain/user.h"

namespace skerro::repository {

// Usage to charge to one user's quota counters.
struct UsageCharge {
    std::string id;   // the user's identifier in its protocol; fills the returned record
    std::string key;  // the user key, the field in both quota counters
    double usage = 0;
};

// The outcome of charging usage: the user with the daily quota left, an error, or both (both
// decrements were made but the daily quota could not be read back; it then reads 0). An error
// without a user has `notApplied` set when the store certainly charged nothing.
struct Charge {
    std::optional<domain::User> user;
    std::optional<Error> error;
    // The daily quota left after the charge as far as the store told: the read-back, or the
    // daily decrement's own answer when the read-back failed. For a charge a counter refused,
    // what it would have left: the daily quota as it stands less the usage. None when the daily
    // quota cannot be read (itself refused, missing) or its answer never came.
    std::optional<double> dailyLeft;
};

}  // namespace skerro::repository
