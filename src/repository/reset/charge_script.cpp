/*
 * Charges a batch of users inside the store and turns the store's answer into outcomes.
 * RunChargeScript lays out the mark and the charges as the script's arguments; the script either
 * charges them or, finding the mark, only reports. ScriptOutcomes then reads the answer by
 * position, so the order of the charges must be the same in the arguments, the script's answers
 * and the span given to both functions.
 */
#include "repository/reset/charge_script.h"

#include "repository/charge_commands.h"
#include "repository/charge_core.h"
#include "repository/store_keys.h"

namespace skerro::repository {

// Two arguments precede the charges, so three charges make #ARGV 8 and count 3, and charge 2 has
// its key in ARGV[5] and its decrement in ARGV[6]. The mark's value lists the refused positions,
// counted from 1, such as "2,5"; with none refused it is an empty string, which Lua still takes as
// true, so the batch is recognised all the same. A missing field reads as false, not nil: it keeps
// its place in the answers and reaches the client as a null, where a Lua nil would cut the array
// short.
const std::string kChargeScript = ScriptWithChargeCore(R"lua(
local daily, total, marks, index = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local lifetime, mark = tonumber(ARGV[1]), ARGV[2]
local count = (#ARGV - 2) / 2
local answers = {}

-- A refusal answers the daily counter as it stands too, for the quota test.
local function refusal(err, key)
    local now = redis.pcall('HGET', daily, key)
    if type(now) == 'table' then now = false end
    return {err, now}
end

local refusedBefore = redis.call('HGET', marks, mark)
if refusedBefore then
    -- Written again, unchanged: the wait that follows counts only this connection's writes.
    redis.call('HSET', marks, mark, refusedBefore)
    -- The positions of the refused charges in the batch.
    local refused = {}
    for at in string.gmatch(refusedBefore, '%d+') do refused[tonumber(at)] = true end
    for i = 1, count do
        local key = ARGV[2 * i + 1]
        if refused[i] then
            answers[i] = refusal({err = 'ERR charge refused when its batch was first applied'}, key)
        else
            answers[i] = redis.call('HGET', daily, key)
        end
    end
    return answers
end

local refused, applied = {}, false
for i = 1, count do
    local key, by = ARGV[2 * i + 1], ARGV[2 * i + 2]
    local left, err = chargeBoth(daily, total, key, by)
    if left then
        answers[i] = left
        applied = true
    else
        answers[i] = refusal(err, key)
        refused[#refused + 1] = i
    end
end
-- A batch that changed nothing leaves nothing: sent again, it is charged as if for the first time.
if not applied then return answers end

-- Marks live without a lifetime of their own, so that eviction policies that take keys with one
-- pass them over; the index of their hashes by latest write lets each run delete a few that
-- have aged out.
local now = tonumber(redis.call('TIME')[1])
local aged = redis.call('ZRANGEBYSCORE', index, '-inf', now - lifetime, 'LIMIT', 0, 8)
for _, key in ipairs(aged) do
    redis.call('DEL', key)
    redis.call('ZREM', index, key)
end
redis.call('HSET', marks, mark, table.concat(refused, ','))
redis.call('ZADD', index, now, marks)
return answers
)lua");

Result<storage::Replicated> RunChargeScript(storage::Client& client, std::string_view batch,
                                            std::span<const UsageCharge> charges) {
    const ChargeMark mark = MarkOf(batch);
    const std::string lifetime = std::to_string(kChargeMarkerLifetime.count());
    // The arguments are views, so these strings must outlive the call, and all are in place before
    // the first view is taken: a vector that grew later could move them.
    std::vector<std::string> decrements;
    decrements.reserve(charges.size());
    for (const UsageCharge& charge : charges) decrements.push_back(DecrementText(charge.usage));
    // The "4" tells EVAL that the next four arguments are KEYS; the lifetime and everything after
    // it become ARGV. A key added to the script has to be counted here too.
    std::vector<std::string_view> args = {
        "EVAL",   kChargeScript,    "4",      keys::kDailyQuota, keys::kTotalQuota,
        mark.key, kChargeMarkIndex, lifetime, mark.field};
    args.reserve(args.size() + 2 * charges.size());
    for (std::size_t i = 0; i < charges.size(); ++i) {
        args.push_back(charges[i].key);
        args.push_back(decrements[i]);
    }
    return client.DoReplicated(args, storage::Repeat::kSafe);
}

bool RefusesScripts(std::string_view errorReply) {
    // The first two must open the error text; the other two are looked for anywhere in it.
    return errorReply.starts_with("NOPERM") || errorReply.starts_with("ERR unknown command") ||
           errorReply.find("compiling script") != std::string_view::npos ||
           errorReply.find("Unknown lua shebang") != std::string_view::npos;
}

namespace {

// A refused charge, answered as the refusal and the daily quota as it stands. The daily quota
// left is what the charge would have left, so that a user whose day is used up is removed while
// its usage waits for the counter to be mended.
Charge refusalOf(const storage::Reply& answer, double usage) {
    // Matches the pair {err, now} built by the script's refusal function: the error first, then
    // the daily quota or a null.
    if (answer.elements.size() != 2 || answer.elements[0].type != storage::ReplyType::kError) {
        return {std::nullopt, Error("redis: unexpected answer to a refused charge"), std::nullopt};
    }
    Charge refused{std::nullopt, Error(answer.elements[0].text, ErrorCode::kRefused, true),
                   std::nullopt};
    if (const storage::Reply& daily = answer.elements[1]; daily.type != storage::ReplyType::kNull) {
        if (QuotaValue quota = ParseQuota(daily.text); !quota.error) {
            // With 20 left and a usage of 30 this gives -10, though the counter itself still holds
            // 20. A null or unreadable counter leaves dailyLeft empty instead.
            refused.dailyLeft = quota.value - usage;
        }
    }
    return refused;
}

}  // namespace

std::vector<Charge> ScriptOutcomes(const storage::Reply& answer,
                                   std::span<const UsageCharge> charges, RecordOf recordOf) {
    std::vector<Charge> outcomes;
    outcomes.reserve(charges.size());
    for (std::size_t i = 0; i < charges.size(); ++i) {
        // Needs an answer with at least one element for each charge, as the script gives; there is
        // no bounds check here.
        const storage::Reply& left = answer.elements[i];
        // Only a refusal is a nested array; a charge that went through answers with a plain value
        // or a null.
        if (left.IsAggregate()) {
            outcomes.push_back(refusalOf(left, charges[i].usage));
            continue;
        }
        domain::User user = recordOf(charges[i].id);
        if (left.type == storage::ReplyType::kNull) {
            // Charged, but the producer has taken the daily quota away since.
            outcomes.push_back(
                {std::move(user), Error(storage::kNilMessage, ErrorCode::kNotFound), std::nullopt});
            continue;
        }
        QuotaValue quota = ParseQuota(left.text);
        user.DailyQuota = quota.value;
        std::optional<double> dailyLeft;
        // On an error quota.value is 0 or an infinity, which the record still takes; dailyLeft
        // stays empty, so that an unreadable counter is not mistaken for a used-up day.
        if (!quota.error) dailyLeft = quota.value;
        outcomes.push_back({std::move(user), std::move(quota.error), dailyLeft});
    }
    return outcomes;
}

}  // namespace skerro::repository
