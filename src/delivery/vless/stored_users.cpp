/*
 * Reads the users, then their quotas through a list of keys built in the same order, so that one
 * index pairs a user with its quota.
 */
#include "delivery/vless/stored_users.h"

#include "repository/user_key.h"

namespace skerro::delivery::vless {

StoredUsers ListStoredUsers(repository::UserListing& listing) {
    repository::UserList listed = listing.GetAllUsers();
    StoredUsers stored{.users = {}, .error = std::move(listed.error), .read = listed.read};
    if (!listed.read) return stored;
    std::vector<std::string> keys;
    keys.reserve(listed.users.size());
    for (const domain::User& user : listed.users) keys.push_back(repository::UserKeyOf(user.UUID));
    Result<std::vector<std::optional<double>>> quotas = listing.GetDailyQuotas(keys);
    keys = {};
    if (!quotas) {
        Error error = std::move(quotas).error();
        error.message = "daily quotas not read: " + error.message;
        // Both reads can fail in part: the listing's own message goes first, and the code is that
        // of the quota failure.
        if (stored.error) error.message = stored.error->message + "; " + error.message;
        stored.error = std::move(error);
        if (stored.error->code != ErrorCode::kRefused) {
            stored.read = false;
            return stored;
        }
    }
    stored.users.reserve(listed.users.size());
    for (std::size_t at = 0; at < listed.users.size(); ++at) {
        // A quota of 0 or -3.5 marks the user as used up; 0.1, a missing quota or a refused quota
        // read does not.
        const bool usedUp = quotas && (*quotas)[at] && *(*quotas)[at] <= 0;
        stored.users.push_back({std::move(listed.users[at].UUID), usedUp});
    }
    return stored;
}

}  // namespace skerro::delivery::vless
