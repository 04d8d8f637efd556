#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "repository/interfaces.h"
#include "repository/quota.h"
#include "storage/client.h"
#include "storage/reply.h"

// Charges that carry an identity: a batch of them is one script run by the store, which applies
// the batch at most once, so that a batch whose answer was lost can be sent again unchanged.
namespace skerro::repository {

// Where the store keeps the marks of applied batches: hashes under this prefix, which the
// producer never writes under.
inline constexpr std::string_view kChargeMarkerPrefix = "skerro:charge:";
// How long a mark lives in the store at the least. A batch must not be sent again once its mark
// may be gone.
inline constexpr std::chrono::seconds kChargeMarkerLifetime = std::chrono::hours(24);
// Marks kept in one hash: few enough that Redis keeps the hash compact (a few bytes a mark).
inline constexpr std::uint64_t kMarksPerHash = 64;

// A new batch identity: the run's own 128 random bits from the kernel, as 32 hex digits, a
// colon, and the batch's number in the run. Nodes that share a store, and restarts of one node,
// need no setting to keep theirs apart.
std::string NewBatchId();

// The mark of a batch: a field of the hash that holds the marks of its run's batches numbered
// alike but for the last few bits. The hash lives kChargeMarkerLifetime past its latest mark.
struct ChargeMark {
    std::string key;
    std::string field;
};
ChargeMark MarkOf(std::string_view batch);

// The script, run with EVAL. KEYS: the daily and the total quota hash, the hash of the batch's
// mark. ARGV: the mark's lifetime in seconds, the mark's field, then the user key and the
// decrement of each charge. Without a
// mark it decrements both counters of each charge, each decrement protected: a charge whose
// counter refuses (a field that is not a number, a key of the wrong type) is charged in neither
// counter, its daily counter put back to the byte. It then marks the batch, with the keys whose
// charge was refused. With a mark it changes nothing. Either way it answers, per charge, the
// daily quota left (nil when the field no longer exists) or the refusal.
extern const std::string_view kChargeScript;

// Whether an error answer to the script says that the store runs no scripts for this client
// (an ACL that denies EVAL, a renamed command, a server without script flags), rather than that
// it is busy or short of memory for now.
bool RefusesScripts(std::string_view errorReply);

// Runs the script for the batch `batch` over `charges`, followed by the client's wait for
// replicas (Client::DoReplicated). It may be sent more than once (a connection that breaks is
// tried again): the mark makes that harmless.
Result<storage::Replicated> RunChargeScript(storage::Client& client, std::string_view batch,
                                            std::span<const UsageCharge> charges);

// The outcomes of one run of the script, read from its answer: one per charge, in order.
// `recordOf` makes each charged user's record.
std::vector<Charge> ScriptOutcomes(const storage::Reply& answer,
                                   std::span<const UsageCharge> charges, RecordOf recordOf);

}  // namespace skerro::repository
