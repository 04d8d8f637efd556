#pragma once

#include <cstddef>
#include <stop_token>

#include "delivery/vless/changes/user_changes.h"
#include "repository/active_users.h"

namespace skerro::delivery::vless {

// Adds every user of the active set to the inbound again, many calls in flight at once, for a
// proxy that came back after a restart with an empty inbound. Events keep their order and win:
// each user's add is made under its lock, and only while the user is still in the active set; a
// user whose call has not returned is left to the next cycle's visit. Returns how many the proxy
// took.
std::size_t AddActiveAgain(repository::ActiveUsers& users, UserChanges& changes,
                           const std::stop_token& stop);

}  // namespace skerro::delivery::vless
