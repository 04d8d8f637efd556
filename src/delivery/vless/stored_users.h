#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "repository/user_listing.h"

namespace skerro::delivery::vless {

// One stored user, as a start or a reconciliation sees it.
struct StoredUser {
    std::string uuid;
    // Its daily quota left is at or below zero: the inbound does not get it back from a listing,
    // only from an event, so that a store that blinks gives no service back to a user removed
    // for its quota. A quota that is missing or holds no number is not used up.
    bool quotaUsedUp = false;
};

// The stored users with their daily quotas, read together. A failed read of the quotas fails
// the listing when the store is unreachable; when the store refuses it (a wrong type), the users
// are listed as none used up and the listing carries the error.
struct StoredUsers {
    std::vector<StoredUser> users;
    std::optional<Error> error;
    bool read = true;  // false: nothing was listed (see repository::UserList)
};

// Lists the stored users, then their daily quotas.
StoredUsers ListStoredUsers(repository::UserListing& listing);

}  // namespace skerro::delivery::vless
