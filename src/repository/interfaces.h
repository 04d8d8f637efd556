#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "repository/active_users.h"
#include "repository/charge.h"
#include "repository/cumulative/counter_charges.h"
#include "repository/reset/usage_charges.h"
#include "repository/text_snapshot.h"
#include "repository/user_listing.h"

// The store as the rest of the daemon sees it. Only the implementations know the store layout.
namespace skerro::repository {

// One message published on the event channel.
struct Message {
    std::string channel;
    std::string payload;
};

// The event subscription, used by one thread.
class Subscription {
public:
    virtual ~Subscription() = default;
    // Waits without limit for the next published message, passing over subscription
    // confirmations and pongs; any other reply, or a broken connection, is an error, after
    // which it is no longer subscribed.
    virtual Result<Message> Receive() = 0;
    // Subscribes on a new connection, unless it is subscribed.
    virtual Status Subscribe() = 0;
    // Whether it holds a subscribed connection now.
    virtual bool Subscribed() const = 0;
    // Ends the connection it holds, so that a Receive waiting on it returns an error. Safe from
    // any thread.
    virtual void Interrupt() = 0;
};

class Events {
public:
    virtual ~Events() = default;
    // Subscribes to the event channel. Never fails: a subscription that cannot be made now is
    // left to Subscribe, or to the first Receive, which reports the failure if it persists.
    virtual std::unique_ptr<Subscription> SubscribeEvents() = 0;
};

// The VLESS users as the delivery reaches them: each part takes the narrow interface it uses.
class VLess : public ActiveUsers,
              public UserListing,
              public UsageCharges,
              public CounterCharges,
              public KeptCounters {
public:
    // The user key of a UUID: the text without its dashes (UserKeyOf).
    virtual std::string GetKeyByUUID(std::string_view uuid) const = 0;
    // The dashed UUID of a user key; fails for a key shorter than 20 characters (UUIDOf).
    virtual Result<std::string> GetUUIDByKey(std::string_view key) const = 0;
    // Subtracts `usage` from the user's daily and total quota and reads the daily quota back.
    virtual Charge UpdateBandwidth(const std::string& id, const std::string& key, double usage) = 0;
};

class Trojan {
public:
    virtual ~Trojan() = default;
    virtual void AddUser(const std::string& hash) = 0;
    // The stored Trojan users, with their hashes.
    virtual UserList GetAllUsers() = 0;
    // The user key of a Trojan hash; empty when it is unknown or cannot be read.
    virtual std::string GetKeyByHash(const std::string& hash) = 0;
    virtual TextSnapshot GetUsers() const = 0;
    virtual void RemoveUser(const std::string& hash) = 0;
    virtual Charge UpdateBandwidth(const std::string& id, const std::string& key, double usage) = 0;
};

class Wireguard {
public:
    virtual ~Wireguard() = default;
    // The user key of a peer's public key; empty when it is unknown or cannot be read.
    virtual std::string GetKeyByPublic(const std::string& publicKey) = 0;
    // The stored peers, each with its public key and daily quota left.
    virtual UserList GetPeers() = 0;
    virtual Charge UpdateBandwidth(const std::string& id, const std::string& key, double usage) = 0;
};

// The four repositories, as the delivery reaches the store.
struct Repository {
    std::shared_ptr<repository::Events> Events;
    std::shared_ptr<repository::VLess> VLess;
    std::shared_ptr<repository::Trojan> Trojan;
    std::shared_ptr<repository::Wireguard> Wireguard;
};

}  // namespace skerro::repository
