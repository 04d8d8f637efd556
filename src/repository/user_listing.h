#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/user.h"

namespace skerro::repository {

// A list of users together with an error: a failed listing gives no users and the error; a
// listing that had to skip some entries gives the others and an error that names the skipped.
struct UserList {
    std::vector<domain::User> users;
    std::optional<Error> error;
    // False when the store could not be read: then no user is listed. With an error and true,
    // members that name no user were passed over and the list is whole otherwise.
    bool read = true;
};

// The stored VLESS users and their daily quotas, as the start and the reconciliation list them.
class UserListing {
public:
    virtual ~UserListing() = default;
    // The stored VLESS users, with dashed UUIDs.
    virtual UserList GetAllUsers() = 0;
    // The daily quota left under each of `keys` (user keys), in order: none for a field that is
    // missing or holds no number. Fails when the store cannot be read.
    virtual Result<std::vector<std::optional<double>>> GetDailyQuotas(
        std::span<const std::string> keys) = 0;
};

}  // namespace skerro::repository
