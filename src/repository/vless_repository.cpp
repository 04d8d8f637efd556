/*
 * Lists VLESS users, reads their quotas and charges their traffic. A batch of charges goes first
 * to a script in the store; once the store refuses scripts, a shared flag sends this and later
 * batches down the plain ChargeUsages path instead. The outcome of a batch keeps apart charges
 * that certainly failed and batches whose fate is unknown, because only the former can be charged
 * again without counting twice. The per-node calls pass straight through to the counter script
 * functions.
 */
#include "repository/vless_repository.h"

#include <algorithm>

#include "repository/reset/charge_script.h"
#include "repository/cumulative/counter_script.h"
#include "repository/quota.h"
#include "repository/quote.h"
#include "repository/store_keys.h"
#include "repository/user_key.h"
#include "storage/command_writer.h"

namespace skerro::repository {

UserList VLessRepository::GetAllUsers() {
    auto members = storage::ReplyStrings(client_->Do({"SMEMBERS", keys::kVLessUsers}));
    if (!members) return UserList{{}, std::move(members).error(), false};
    UserList list;
    list.users.reserve(members->size());
    std::string skipped;
    for (const std::string& member : *members) {
        // A key too short to convert does not end the listing; it is quoted into one error, and
        // read stays true.
        auto uuid = UUIDOf(member);
        if (!uuid) {
            skipped += skipped.empty() ? "" : ", ";
            skipped += Quote(member);
            continue;
        }
        list.users.push_back(UserWithUUID(std::move(*uuid)));
    }
    if (!skipped.empty()) {
        list.error = Error("skipped members of " + std::string(keys::kVLessUsers) +
                           " shorter than 20 characters: " + skipped);
    }
    return list;
}

Result<std::vector<std::optional<double>>> VLessRepository::GetDailyQuotas(
    std::span<const std::string> keys) {
    // No keys means no connection is taken from the pool.
    if (keys.empty()) return {};
    // Small enough that no one command holds up the store, few enough for one write.
    constexpr std::size_t kBatch = 1000;
    std::vector<std::string> commands;
    // With 2500 keys, from takes 0, 1000 and 2000, and the last command asks for 500 fields.
    for (std::size_t from = 0; from < keys.size(); from += kBatch) {
        std::vector<std::string_view> args = {"HMGET", keys::kDailyQuota};
        for (std::size_t at = from; at < std::min(keys.size(), from + kBatch); ++at) {
            args.push_back(keys[at]);
        }
        // The arguments are views into keys; encoding copies their bytes, so args may go at the
        // end of each pass.
        storage::AppendCommand(commands.emplace_back(), args);
    }
    std::vector<std::optional<double>> quotas;
    quotas.reserve(keys.size());
    for (Result<storage::Reply>& reply : client_->Pipeline(commands)) {
        // One failed batch fails the whole call, even when others were answered.
        if (!reply) return std::unexpected(std::move(reply).error());
        if (!reply->IsAggregate()) return Fail("redis: unexpected answer to HMGET");
        for (const storage::Reply& field : reply->elements) {
            // The slot is added before the field is examined, so a missing or unreadable field
            // still takes its place and the quotas after it stay lined up with their keys.
            std::optional<double>& quota = quotas.emplace_back();
            if (field.type != storage::ReplyType::kBulkString) continue;  // a missing field
            if (QuotaValue parsed = ParseQuota(field.text); !parsed.error) quota = parsed.value;
        }
    }
    // Callers match quotas to keys by position, so a total that differs from the number of keys is
    // an error.
    if (quotas.size() != keys.size()) return Fail("redis: unexpected answer to HMGET");
    return quotas;
}

std::string VLessRepository::GetKeyByUUID(std::string_view uuid) const { return UserKeyOf(uuid); }

Result<std::string> VLessRepository::GetUUIDByKey(std::string_view key) const {
    return UUIDOf(key);
}

Charge VLessRepository::UpdateBandwidth(const std::string& id, const std::string& key,
                                        double usage) {
    const UsageCharge charge{.id = id, .key = key, .usage = usage};
    return std::move(ChargeUsages(*client_, {&charge, 1}, UserWithUUID).front());
}

BatchCharge VLessRepository::ChargeBatch(std::string_view batch,
                                         std::span<const UsageCharge> charges, Sending sending) {
    std::optional<Error> refusal;
    // Nothing here clears the flag once it is set, so a refusal holds for the life of this
    // repository. It is atomic because calls may overlap; two that are both refused store the same
    // value.
    if (!scriptsRefused_) {
        Result<storage::Replicated> answer = RunChargeScript(*client_, batch, charges);
        // Outcomes are matched to charges by position, so the reply must hold exactly one element
        // per charge.
        if (answer && answer->reply.IsAggregate() &&
            answer->reply.elements.size() == charges.size()) {
            BatchCharge outcome{.charges = ScriptOutcomes(answer->reply, charges, UserWithUUID)};
            // Without a WAIT there is no acknowledgement to report, and replicas stays unset.
            if (answer->asked > 0) {
                outcome.replicas = ReplicaAcknowledgement{.asked = answer->asked,
                                                          .acknowledged = answer->acknowledged,
                                                          .error = std::move(answer->waitFailed)};
            }
            return outcome;
        }
        // The store did answer, so the script may have run: the batch is reported as unknown, not
        // as failed.
        if (answer) return {.unknown = Error("redis: unexpected answer to the charge script")};
        Error error = std::move(answer).error();
        // Only a refusal of scripts as such leads on to the plain path; other errors end the call
        // here.
        if (error.code != ErrorCode::kRefused || !RefusesScripts(error.message)) {
            // An earlier sending of the batch may have been applied, whatever became of this one.
            if (!error.notApplied || sending == Sending::kAgain) return {.unknown = error};
            // The store certainly ran nothing: every charge failed alike.
            return {.charges = std::vector<Charge>(charges.size(),
                                                   Charge{std::nullopt, error, std::nullopt})};
        }
        scriptsRefused_ = true;
        // Only a call that itself met the refusal reports it; later calls skip the script and
        // leave scriptsRefused empty.
        refusal = std::move(error);
    }
    // ChargeUsages is not given the batch name, so the plain path has nothing by which to
    // recognise a batch sent before. A repeated batch is therefore not charged here, and each of
    // its charges carries the same error.
    if (sending == Sending::kAgain) {
        const Error unresolvable(
            "the store runs no charge scripts: whether the charge reached "
            "it cannot be told");
        return {
            .charges = std::vector<Charge>(charges.size(), Charge{std::nullopt, unresolvable, {}}),
            .scriptsRefused = std::move(refusal)};
    }
    // A counter that refuses leaves the charge carried, as the script does.
    return {.charges = ChargeUsages(*client_, charges, UserWithUUID, HalfApplied::kUndone),
            .scriptsRefused = std::move(refusal)};
}

CounterBatch VLessRepository::ChargeCounters(std::string_view node, const NodeReading& reading,
                                             std::span<const CounterCharge> charges) {
    // Unlike ChargeBatch, this neither consults nor sets scriptsRefused_, and there is no plain
    // path to fall back on.
    return ChargeCountersWithScript(*client_, node, reading, charges);
}

Result<NodeHold> VLessRepository::HoldNode(std::string_view node, std::string_view instance,
                                           std::chrono::milliseconds lease,
                                           std::string_view replacing) {
    return HoldNodeWithScript(*client_, node, instance, lease, replacing);
}

Status VLessRepository::ReleaseNode(std::string_view node, std::string_view instance) {
    return ReleaseNodeWithScript(*client_, node, instance);
}

Result<std::optional<KeptValues>> VLessRepository::FindKeptValues(std::string_view node,
                                                                  const ProxyRunId& run) {
    return FindKeptValuesIn(*client_, node, run);
}

Status VLessRepository::ForgetNode(std::string_view node) { return ForgetNodeIn(*client_, node); }

}  // namespace skerro::repository
