#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "repository/reset/charge_identity.h"
#include "repository/reset/usage_charges.h"
#include "repository/quota.h"
#include "storage/client.h"
#include "storage/reply.h"

// Charges that carry an identity: a batch of them is one script run by the store, which applies
// the batch at most once, so that a batch whose answer was lost can be sent again unchanged.
namespace skerro::repository {

// The script, run with EVAL. KEYS: the daily and the total quota hash, the hash of the batch's
// mark, the index of mark hashes. ARGV: the marks' lifetime in seconds, the mark's field, then
// the user key and the decrement of each charge. Without a mark it decrements both counters of
// each charge, each decrement protected: a charge whose counter refuses (a field that is not a
// number, a key of the wrong type) is charged in neither counter, its daily counter put back to
// the byte. When it charged anything it then marks the batch, with the positions of the refused
// charges, and deletes a few mark hashes whose latest mark is older than the lifetime; a batch
// that charged nothing leaves no trace. With a mark it changes nothing but the mark, written
// again. Either way it answers, per charge, the daily quota left (nil when the field no longer
// exists), or the refusal together with the daily quota as it stands.
extern const std::string kChargeScript;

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
