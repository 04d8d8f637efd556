#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "domain/user.h"
#include "repository/text_snapshot.h"

// The store as the rest of the daemon sees it. Only the implementations know the store layout.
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

// Whether a batch of charges goes to the store for the first time, or again after its answer was
// lost.
enum class Sending : std::uint8_t { kFirst, kAgain };

// How many replicas of the store took a batch's writes before it answered.
struct ReplicaAcknowledgement {
    int asked = 0;
    int acknowledged = 0;
    // The wait was refused, or its answer lost with the connection: none counts.
    std::optional<Error> error;

    // Fewer acknowledged than asked: a failover may yet lose the batch.
    bool Short() const { return acknowledged < asked; }
};

// The outcome of a batch of charges that carries an identity.
struct BatchCharge {
    // One per charge, in order; empty when `unknown` is set.
    std::vector<Charge> charges{};
    // No answer told the batch's fate: it may be sent again, unchanged, under its identity.
    std::optional<Error> unknown{};
    // Set on the batch that found the store refusing scripts. From then on batches are charged
    // without identities: a charge of unknown fate is never sent again, and a batch sent again
    // cannot be resolved.
    std::optional<Error> scriptsRefused{};
    // Set when the store was asked to have replicas acknowledge the batch (with Sentinels): how
    // many did. The outcomes stand either way; a batch whose acknowledgement is short may be
    // sent again under its identity, which charges nothing again and writes its mark anew, so
    // that a replica that acknowledges that has the batch.
    std::optional<ReplicaAcknowledgement> replicas{};
};

// The counter values of one user read from the proxy, for a cumulative charge: what the user's
// charges reach once this one is applied.
struct CounterCharge {
    std::string id;   // the dashed UUID, for the log
    std::string key;  // the user key
    std::int64_t uplink = 0;
    std::int64_t downlink = 0;
};

// The outcome of one user's cumulative charge.
struct CounterOutcome {
    enum class Kind : std::uint8_t {
        kNothing,    // the values charged up to were reached already: no traffic since
        kNotStored,  // the user is not in the stored users: not charged, the values kept
        kCharged,    // `usage` charged to both quota counters, the values kept
        kRefused,    // a quota counter refused `usage`: nothing charged, nothing kept
    };
    Kind kind = Kind::kNothing;
    double usage = 0;  // mebibytes charged, or refused
    // The daily quota left after the charge; at a refusal, the daily quota as it stands. None
    // when the field is missing or cannot be read.
    std::optional<double> dailyLeft;
    std::optional<Error> error;  // why it was refused, or why the daily quota cannot be read
    bool whole = false;          // charged: no values were kept for the user, so all it counted
};

// The outcome of a batch of cumulative charges.
struct CounterBatch {
    // One per charge, in order; empty when `failed` is set.
    std::vector<CounterOutcome> outcomes;
    // The store did not answer, or refused the whole batch: nothing of it may have been kept,
    // and the next reading charges it again.
    std::optional<Error> failed;
    bool nodeWasEmpty = false;  // no values were stored for the node: its counters charged whole
    bool proxyChanged = false;  // the values stored were of another run of the proxy: dropped
};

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

class VLess {
public:
    virtual ~VLess() = default;
    // Puts the dashed UUID into the active set.
    virtual void AddUser(const std::string& uuid) = 0;
    // The stored VLESS users, with dashed UUIDs.
    virtual UserList GetAllUsers() = 0;
    // The daily quota left under each of `keys` (user keys), in order: none for a field that is
    // missing or holds no number. Fails when the store cannot be read.
    virtual Result<std::vector<std::optional<double>>> GetDailyQuotas(
        std::span<const std::string> keys) = 0;
    // The user key of a UUID: the text without its dashes.
    virtual std::string GetKeyByUUID(std::string_view uuid) const = 0;
    // The dashed UUID of a user key; fails for a key shorter than 20 characters.
    virtual Result<std::string> GetUUIDByKey(std::string_view key) const = 0;
    // A copy of the active set.
    virtual TextSnapshot GetUsers() const = 0;
    // How many users the active set holds.
    virtual std::size_t CountUsers() const = 0;
    // Takes the UUID out of the active set.
    virtual void RemoveUser(const std::string& uuid) = 0;
    // Subtracts `usage` from the user's daily and total quota and reads the daily quota back.
    virtual Charge UpdateBandwidth(const std::string& id, const std::string& key, double usage) = 0;
    // Charges many users at once, as one atomic step of the store that carries the identity
    // `batch` (unique; see NewBatchId): the store applies a batch at most once, so a batch whose
    // answer was lost is sent again, unchanged, with `sending` kAgain. Each outcome carries the
    // daily quota left as the step found it.
    virtual BatchCharge ChargeBatch(std::string_view batch, std::span<const UsageCharge> charges,
                                    Sending sending) = 0;
    // Charges, for each of `charges`, the traffic its counters counted since the values the
    // node's charges last reached, and keeps the new values, as one atomic step of the store,
    // so that a charge sent again charges nothing and a store that lost recent writes lost the
    // matching values with them. `proxyStart` (seconds since the epoch) names the run of the
    // proxy that counted: values of another run, or values lower than those kept, count whole.
    // Only stored users are charged.
    virtual CounterBatch ChargeCounters(std::string_view node, std::int64_t proxyStart,
                                        std::span<const CounterCharge> charges) = 0;
    // Whether the UUID is in the active set now.
    virtual bool HasUser(const std::string& uuid) const = 0;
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
