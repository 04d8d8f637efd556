#include "repository/cumulative/counter_script.h"

#include <vector>

#include "repository/charge_core.h"
#include "repository/quota.h"
#include "repository/store_keys.h"

namespace skerro::repository {

// A charge's usage is (uplink + downlink differences) / 2^20, exact as a double below 2^53 bytes,
// written with 17 digits so that the quota counters take exactly that double. A refused charge
// stores no values: the next reading charges it again.
const std::string kCounterScript = ScriptWithChargeCore(R"lua(
local daily, total, members, node = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local start, tolerance = tonumber(ARGV[1]), tonumber(ARGV[2])
local stored = redis.call('HGET', node, 'proxy')
local empty, changed = 0, 0
if not stored then
    empty = 1
    redis.call('HSET', node, 'proxy', ARGV[1])
elseif math.abs(tonumber(stored) - start) > tolerance then
    changed = 1
    redis.call('DEL', node)
    redis.call('HSET', node, 'proxy', ARGV[1])
end
local answers = {{empty, changed}}
for i = 1, (#ARGV - 2) / 3 do
    local key, up, down = ARGV[3 * i], ARGV[3 * i + 1], ARGV[3 * i + 2]
    local upBy, downBy = tonumber(up), tonumber(down)
    local before = redis.call('HGET', node, key)
    if before then
        local upThen, downThen = string.match(before, '^(%d+) (%d+)$')
        upThen, downThen = tonumber(upThen), tonumber(downThen)
        if upThen and upBy >= upThen then upBy = upBy - upThen end
        if downThen and downBy >= downThen then downBy = downBy - downThen end
    end
    local reached = up .. ' ' .. down
    local usage = (upBy + downBy) / 1048576
    local member = 1
    if usage ~= 0 then member = redis.pcall('SISMEMBER', members, key) end
    if usage == 0 then
        if before ~= reached then redis.call('HSET', node, key, reached) end
        answers[i + 1] = false
    elseif member == 0 then
        redis.call('HSET', node, key, reached)
        answers[i + 1] = {'x'}
    else
        local usageText = string.format('%.17g', usage)
        local left, refusal = false, member
        if type(member) ~= 'table' then
            left, refusal = chargeBoth(daily, total, key, string.format('%.17g', -usage))
        end
        if left then
            redis.call('HSET', node, key, reached)
            local whole = 0
            if not before then whole = 1 end
            answers[i + 1] = {'c', usageText, left, whole}
        else
            local now = redis.pcall('HGET', daily, key)
            if type(now) ~= 'string' then now = false end
            answers[i + 1] = {'r', usageText, now, refusal.err}
        end
    end
end
return answers
)lua");

namespace {

bool isNothingReply(const storage::Reply& reply) {
    return reply.type == storage::ReplyType::kNull ||
           (reply.type == storage::ReplyType::kBoolean && reply.integer == 0);
}

bool isTextReply(const storage::Reply& reply) {
    return reply.type == storage::ReplyType::kBulkString ||
           reply.type == storage::ReplyType::kSimpleString;
}

// The daily quota of an answer: a number, or none with the reason.
void readDailyAnswer(const storage::Reply& reply, CounterOutcome& outcome) {
    if (!isTextReply(reply)) {
        outcome.error = Error(storage::kNilMessage, ErrorCode::kNotFound);
        return;
    }
    QuotaValue quota = ParseQuota(reply.text);
    if (quota.error) {
        outcome.error = std::move(quota.error);
        return;
    }
    outcome.dailyLeft = quota.value;
}

// One charge's answer; none when it is not one the script gives.
std::optional<CounterOutcome> counterOutcomeOf(const storage::Reply& reply) {
    CounterOutcome outcome;
    if (isNothingReply(reply)) return outcome;
    if (!reply.IsAggregate() || reply.elements.empty() || !isTextReply(reply.elements[0])) {
        return std::nullopt;
    }
    const std::string& kind = reply.elements[0].text;
    if (kind == "x") {
        outcome.kind = CounterOutcome::Kind::kNotStored;
        return outcome;
    }
    const bool charged = kind == "c" && reply.elements.size() == 4;
    const bool refused = kind == "r" && reply.elements.size() == 4;
    if (!(charged || refused) || !isTextReply(reply.elements[1])) return std::nullopt;
    QuotaValue usage = ParseQuota(reply.elements[1].text);
    if (usage.error) return std::nullopt;
    outcome.usage = usage.value;
    readDailyAnswer(reply.elements[2], outcome);
    if (refused) {
        outcome.kind = CounterOutcome::Kind::kRefused;
        // The refusal is the reason; the daily quota, when there is one, still tells the test.
        outcome.error = Error(reply.elements[3].text, ErrorCode::kRefused, true);
    } else {
        outcome.kind = CounterOutcome::Kind::kCharged;
        outcome.whole = reply.elements[3].integer != 0;
    }
    return outcome;
}

CounterBatch failedCounterBatch(Error error) {
    CounterBatch batch;
    batch.failed = std::move(error);
    return batch;
}

}  // namespace

std::string CounterValuesKey(std::string_view node) {
    return std::string(kCounterValuesPrefix) + std::string(node);
}

CounterBatch ChargeCountersWithScript(storage::Client& client, std::string_view node,
                                      std::int64_t proxyStart,
                                      std::span<const CounterCharge> charges) {
    const std::string valuesKey = CounterValuesKey(node);
    const std::string start = std::to_string(proxyStart);
    const std::string tolerance = std::to_string(kProxyStartTolerance.count());
    std::vector<std::string> values;
    values.reserve(2 * charges.size());
    for (const CounterCharge& charge : charges) {
        values.push_back(std::to_string(charge.uplink));
        values.push_back(std::to_string(charge.downlink));
    }
    std::vector<std::string_view> args = {
        "EVAL",          kCounterScript, "4",   keys::kDailyQuota, keys::kTotalQuota,
        keys::kVLessUsers, valuesKey,    start, tolerance};
    args.reserve(args.size() + 3 * charges.size());
    for (std::size_t i = 0; i < charges.size(); ++i) {
        args.push_back(charges[i].key);
        args.push_back(values[2 * i]);
        args.push_back(values[2 * i + 1]);
    }
    // Sent again when its answer is lost: the values kept make a second run charge nothing.
    Result<storage::Reply> answer = client.Do(args, storage::Repeat::kSafe);
    if (!answer) return failedCounterBatch(std::move(answer).error());
    const storage::Reply& reply = *answer;
    if (!reply.IsAggregate() || reply.elements.size() != charges.size() + 1 ||
        !reply.elements[0].IsAggregate() || reply.elements[0].elements.size() != 2) {
        return failedCounterBatch(Error("redis: unexpected answer to the counter script"));
    }
    CounterBatch batch;
    batch.nodeWasEmpty = reply.elements[0].elements[0].integer != 0;
    batch.proxyChanged = reply.elements[0].elements[1].integer != 0;
    batch.outcomes.reserve(charges.size());
    for (std::size_t i = 0; i < charges.size(); ++i) {
        std::optional<CounterOutcome> outcome = counterOutcomeOf(reply.elements[i + 1]);
        if (!outcome) return failedCounterBatch(Error("redis: unexpected answer to the counter script"));
        batch.outcomes.push_back(std::move(*outcome));
    }
    return batch;
}

}  // namespace skerro::repository
