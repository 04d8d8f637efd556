#pragma once

#include <cstddef>
#include <string>

#include "repository/text_snapshot.h"

namespace skerro::repository {

// The users that the delivery has put into the proxy, in memory only. Safe for concurrent use.
class ActiveUsers {
public:
    virtual ~ActiveUsers() = default;
    // Puts the user (a dashed UUID) into the set; nothing when it is there.
    virtual void AddUser(const std::string& uuid) = 0;
    // Takes the user out of the set; nothing when it is not there.
    virtual void RemoveUser(const std::string& uuid) = 0;
    // A copy of the set, which later changes leave as it is.
    virtual TextSnapshot GetUsers() const = 0;
    // How many users the set holds.
    virtual std::size_t CountUsers() const = 0;
    // Whether the user is in the set now.
    virtual bool HasUser(const std::string& uuid) const = 0;
};

}  // namespace skerro::repository
