/*
 * Charges a batch of usage in one script run and turns the script's answer into outcomes.
 * RunChargeScript lays out the arguments by the positions the script reads; the script either
 * applies the batch and marks it, or finds the mark and only reads the daily quotas back. The
 * mark's value lists refused keys as length, colon, key ("abc" gives "3:abc"), so a repeat refuses
 * the same ones. ScriptOutcomes then pairs answers with charges by position.
 */
#include "repository/charge_script.h"

#include "repository/charge_commands.h"
#include "repository/store_keys.h"

namespace skerro::repository {

// Shebang flags make the store check for memory before the script starts, never in the middle
// of it, so a run is never cut short after its first write.
const std::string_view kChargeScript = R"lua(#!lua
local daily, total, marks, mark = KEYS[1], KEYS[2], KEYS[3], ARGV[2]
local count = (#ARGV - 2) / 2
local answers = {}
local refusedBefore = redis.call('HGET', marks, mark)
if refusedBefore then
    -- Written again, unchanged: the wait that follows counts only this connection's writes.
    redis.call('HSET', marks, mark, refusedBefore)
    -- The refused keys, each after its length and a colon.
    local refused, at = {}, 1
    while at <= #refusedBefore do
        local colon = string.find(refusedBefore, ':', at, true)
        local size = tonumber(string.sub(refusedBefore, at, colon - 1))
        refused[string.sub(refusedBefore, colon + 1, colon + size)] = true
        at = colon + size + 1
    end
    for i = 1, count do
        local key = ARGV[2 * i + 1]
        if refused[key] then
            answers[i] = {err = 'ERR charge refused when its batch was first applied'}
        else
            answers[i] = redis.call('HGET', daily, key)
        end
    end
    return answers
end
local refused = {}
for i = 1, count do
    local key, by = ARGV[2 * i + 1], ARGV[2 * i + 2]
    local before = redis.pcall('HGET', daily, key)
    local left = redis.pcall('HINCRBYFLOAT', daily, key, by)
    if type(left) == 'table' and left.err then
        answers[i] = left
        refused[#refused + 1] = #key .. ':' .. key
    else
        local charged = redis.pcall('HINCRBYFLOAT', total, key, by)
        if type(charged) == 'table' and charged.err then
            if before then
                redis.call('HSET', daily, key, before)
            else
                redis.call('HDEL', daily, key)
            end
            answers[i] = charged
            refused[#refused + 1] = #key .. ':' .. key
        else
            answers[i] = left
        end
    end
end
redis.call('HSET', marks, mark, table.concat(refused))
redis.call('EXPIRE', marks, ARGV[1])
return answers
)lua";

// A batch sent again must carry the same charges: once its mark exists, a charge added to it would
// be answered with a quota but never decremented.
Result<storage::Replicated> RunChargeScript(storage::Client& client, std::string_view batch,
                                            std::span<const UsageCharge> charges) {
    const ChargeMark mark = MarkOf(batch);
    const std::string lifetime = std::to_string(kChargeMarkerLifetime.count());
    // Owns the decrement texts that `args` only views, so it is filled completely before the first
    // view is taken and must outlive the call to the store.
    std::vector<std::string> decrements;
    decrements.reserve(charges.size());
    for (const UsageCharge& charge : charges) decrements.push_back(DecrementText(charge.usage));
    // "3" tells EVAL how many keys follow; the rest become ARGV. The lifetime and the field are
    // ARGV[1] and ARGV[2], so charge i, counted from 1, sits at 2i + 1 and 2i + 2. Two charges
    // make 6 values, and the script gets (6 - 2) / 2 = 2.
    std::vector<std::string_view> args = {
        "EVAL",   kChargeScript, "3",       keys::kDailyQuota, keys::kTotalQuota,
        mark.key, lifetime,      mark.field};
    args.reserve(args.size() + 2 * charges.size());
    for (std::size_t i = 0; i < charges.size(); ++i) {
        args.push_back(charges[i].key);
        args.push_back(decrements[i]);
    }
    return client.DoReplicated(args, storage::Repeat::kSafe);
}

// Tells the cases apart by the reply's text alone; a reply that matches none of these, such as one
// starting with "OOM", gives false.
bool RefusesScripts(std::string_view errorReply) {
    return errorReply.starts_with("NOPERM") || errorReply.starts_with("ERR unknown command") ||
           errorReply.find("compiling script") != std::string_view::npos ||
           errorReply.find("Unknown lua shebang") != std::string_view::npos;
}

// `answer` must hold an element for each charge, as elements are taken by index.
std::vector<Charge> ScriptOutcomes(const storage::Reply& answer,
                                   std::span<const UsageCharge> charges, RecordOf recordOf) {
    std::vector<Charge> outcomes;
    outcomes.reserve(charges.size());
    for (std::size_t i = 0; i < charges.size(); ++i) {
        const storage::Reply& left = answer.elements[i];
        if (left.type == storage::ReplyType::kError) {
            // No user goes with a refusal, since neither counter kept the decrement.
            outcomes.push_back(
                {std::nullopt, Error(left.text, ErrorCode::kRefused, true), std::nullopt});
            continue;
        }
        domain::User user = recordOf(charges[i].id);
        // Only a repeated batch can answer null, as it reads with HGET; a first run answers with
        // what HINCRBYFLOAT returned.
        if (left.type == storage::ReplyType::kNull) {
            // Charged, but the producer has taken the daily quota away since.
            outcomes.push_back(
                {std::move(user), Error(storage::kNilMessage, ErrorCode::kNotFound), std::nullopt});
            continue;
        }
        QuotaValue quota = ParseQuota(left.text);
        user.DailyQuota = quota.value;
        // Stays empty when the text does not parse, which keeps an unreadable quota apart from a
        // real 0; the user is still returned, as the charge was made.
        std::optional<double> dailyLeft;
        if (!quota.error) dailyLeft = quota.value;
        outcomes.push_back({std::move(user), std::move(quota.error), dailyLeft});
    }
    return outcomes;
}

}  // namespace skerro::repository
