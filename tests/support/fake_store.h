#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <chrono>
#include <vector>

#include "repository/active_set.h"
#include "repository/interfaces.h"

namespace skerro::testing {

// The VLESS users' store in memory, answering as the store-backed repository and its scripts
// answer: the stored users and their two quota counters (texts, so that a counter can hold
// something that is no number and refuse its charge), the marks of charge batches applied once,
// and the counter values each node's cumulative charges reached. The active set is the real one,
// which lives in memory anyway. Faults are set by the test: the listing or the store failing, the
// answers to charge batches lost, replicas that do not acknowledge. Safe for concurrent use.
class FakeStore final : public repository::VLess {
public:
    // Puts the user key into the stored users, with both quotas when given.
    void Store(const std::string& key, std::optional<std::string> daily = "1000000",
               std::optional<std::string> total = "1000000");
    // Takes the user key out of the stored users; its quotas stay.
    void Unstore(const std::string& key);
    // Sets a quota counter's text; none deletes the field.
    void SetDaily(const std::string& key, std::optional<std::string> text);
    void SetTotal(const std::string& key, std::optional<std::string> text);
    std::optional<std::string> Daily(const std::string& key) const;
    std::optional<std::string> Total(const std::string& key) const;
    // Mebibytes charged to the user so far, as both counters agree (each quota's start less
    // what it holds); none when they disagree or one holds no number.
    std::optional<double> Charged(const std::string& key, double startingQuota = 1000000) const;

    // Faults. Failing: every listing and every charge fails with `error`, nothing applied (a
    // store that cannot be reached); none ends it. LoseAnswers: the next `batches` charge batches
    // (either kind) are applied, but answered as lost.
    void Failing(std::optional<Error> error);
    void ListingFails(std::optional<Error> error);
    void LoseAnswers(std::size_t batches);
    // Batches of charges read with reset are acknowledged by this many of `asked` replicas.
    void Replicas(int asked, int acknowledged);

    // What the store holds of a node's cumulative charges: the record of its last reading, the
    // values its users' charges reached, and who holds its lease.
    struct NodeRecord {
        repository::ProxyRunId run;
        repository::RunFigures figures;
        std::int64_t readAt = 0;
        std::optional<std::int64_t> base{};  // the reading that became the base
        std::uint64_t batches = 0;           // batches applied to it
    };
    using Reached = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;
    std::optional<NodeRecord> Record(const std::string& node) const;
    std::optional<Reached> Values(const std::string& node) const;
    std::optional<std::string> LeaseHolder(const std::string& node) const;
    // Deletes the node's values (as an operator or an eviction may), or its lease (run out).
    void DropValues(const std::string& node);
    void DropLease(const std::string& node);

    // What the store holds now, and a store gone back to it, as a Redis restarted from an older
    // snapshot is; the node leases stay as they are.
    struct Snapshot {
        std::set<std::string> stored;
        std::map<std::string, std::string> daily, total;
        std::map<std::string, std::set<std::size_t>> marks;
        std::map<std::string, NodeRecord> records;
        std::map<std::string, Reached> values;
    };
    Snapshot Contents() const;
    void GoBackTo(const Snapshot& snapshot);

    // How many charge batches reached the store (applied or not), of each kind, and how many
    // users' counters in all.
    std::size_t UsageBatches() const;
    std::size_t CounterBatches() const;
    std::size_t CountersSent() const;
    // The identities of the batches applied.
    std::set<std::string> Marks() const;

    // repository::VLess
    void AddUser(const std::string& uuid) override { active_.AddUser(uuid); }
    void RemoveUser(const std::string& uuid) override { active_.RemoveUser(uuid); }
    repository::TextSnapshot GetUsers() const override { return active_.GetUsers(); }
    std::size_t CountUsers() const override { return active_.CountUsers(); }
    bool HasUser(const std::string& uuid) const override { return active_.HasUser(uuid); }
    repository::UserList GetAllUsers() override;
    Result<std::vector<std::optional<double>>> GetDailyQuotas(
        std::span<const std::string> keys) override;
    std::string GetKeyByUUID(std::string_view uuid) const override;
    Result<std::string> GetUUIDByKey(std::string_view key) const override;
    repository::Charge UpdateBandwidth(const std::string& id, const std::string& key,
                                       double usage) override;
    repository::BatchCharge ChargeBatch(std::string_view batch,
                                        std::span<const repository::UsageCharge> charges,
                                        repository::Sending sending) override;
    repository::CounterBatch ChargeCounters(
        std::string_view node, const repository::NodeReading& reading,
        std::span<const repository::CounterCharge> charges) override;
    // A lease does not run out by itself here: DropLease ends it.
    Result<repository::NodeHold> HoldNode(std::string_view node, std::string_view instance,
                                          std::chrono::milliseconds lease,
                                          std::string_view replacing) override;
    Status ReleaseNode(std::string_view node, std::string_view instance) override;
    Result<std::optional<repository::KeptValues>> FindKeptValues(
        std::string_view node, const repository::ProxyRunId& run) override;
    Status ForgetNode(std::string_view node) override;

private:
    // Charges `usage` to both counters of `key`, or neither: the daily quota left, or the
    // refusal. Under lock_.
    Result<double> chargeBoth(const std::string& key, double usage);
    // Whether this batch's answer is to be lost. Under lock_.
    bool loseAnswer();

    repository::ActiveSet active_;
    mutable std::mutex lock_;
    std::set<std::string> stored_;
    std::map<std::string, std::string> daily_;
    std::map<std::string, std::string> total_;
    std::map<std::string, std::set<std::size_t>> marks_;  // batch -> refused positions
    std::map<std::string, NodeRecord> records_;
    std::map<std::string, Reached> values_;
    std::map<std::string, std::string> leases_;
    std::optional<Error> failing_;
    std::optional<Error> listingFails_;
    std::size_t answersToLose_ = 0;
    std::optional<std::pair<int, int>> replicas_;
    std::size_t usageBatches_ = 0;
    std::size_t counterBatches_ = 0;
    std::size_t countersSent_ = 0;
};

}  // namespace skerro::testing
