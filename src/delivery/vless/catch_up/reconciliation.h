#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "delivery/vless/catch_up/listing_trouble.h"
#include "delivery/vless/changes/user_changes.h"
#include "delivery/vless/monitor.h"
#include "delivery/vless/stored_users.h"
#include "logger/logger.h"
#include "repository/active_users.h"
#include "repository/user_listing.h"

namespace skerro::delivery::vless {

// Brings the active set and the inbound to what a start would make of the stored users: stored
// users that are not active are added, active users that are no longer stored are removed, many
// calls in flight at once. For the time after the event subscription was lost, since the store
// keeps no message for a subscriber that was away. Events keep their order and win: each user's
// change is queued behind its changes in flight, and a reconciliation leaves alone every user
// that an event changed since it was asked for. Safe for concurrent use.
class Reconciliation {
public:
    Reconciliation(std::shared_ptr<logger::Logger> logger,
                   std::shared_ptr<repository::ActiveUsers> users,
                   std::shared_ptr<repository::UserListing> listing, UserChanges& changes,
                   Monitor& monitor)
        : logger_(logger),
          users_(std::move(users)),
          listing_(std::move(listing)),
          changes_(changes),
          trouble_(logger, monitor) {}

    // Lists the stored users, saying what went wrong (ListingTrouble): for the start, and for
    // each reconciliation.
    StoredUsers List();

    // Asks for a reconciliation: events' changes from now on win over it. Returns its number.
    std::uint64_t Ask();
    // An event started a change of `uuid`.
    void EventChanged(const std::string& uuid);
    // Carries out reconciliation `asked`: stored users whose daily quota is not used up are
    // added, active users no longer stored removed. False when it must be tried again: the
    // stored users cannot be listed, or their listing would remove more than half of the active
    // users, which is held back (nothing is changed) until the store lists them.
    bool Run(std::uint64_t asked, const std::stop_token& stop);
    // Reconciliation `asked` is over: unless another was asked for since, events need no more
    // noting.
    void Done(std::uint64_t asked);

private:
    struct Outcome;

    // Brings one user to `stored`, unless an event changed it since reconciliation `asked` was
    // asked for.
    void bring(bool stored, const std::string& uuid, std::uint64_t asked, UserLocks::Hold hold,
               const std::shared_ptr<Outcome>& outcome);
    // Whether an event changed the user since reconciliation `asked` was asked for.
    bool changedByEvent(const std::string& uuid, std::uint64_t asked);

    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::ActiveUsers> users_;
    std::shared_ptr<repository::UserListing> listing_;
    UserChanges& changes_;
    ListingTrouble trouble_;

    // From a reconciliation's asking to its end: the users whose changes events started since,
    // each with the number of the reconciliation last asked for when its latest event came.
    std::mutex lock_;
    bool reconciling_ = false;
    std::uint64_t asked_ = 0;
    std::unordered_map<std::string, std::uint64_t> changedByEvents_;
};

}  // namespace skerro::delivery::vless
