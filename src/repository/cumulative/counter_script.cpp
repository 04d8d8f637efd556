/*
 * Charges a node's users for the growth of their traffic counters since the last reading, with one
 * Redis script that changes quotas, kept values and the node's record together.
 * ChargeCountersWithScript sends keys and arguments by position, and batchOf and its helpers read
 * the answer by position, so script, sender and reader have to change together. HoldNodeWithScript
 * must have taken the node's lease for the instance first: the charge script returns before
 * writing anything when another instance, or none, holds it. What the batches leave behind can
 * then be looked up by node or by run, or deleted.
 */
#include "repository/cumulative/counter_script.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "repository/charge_core.h"
#include "repository/quota.h"
#include "repository/store_keys.h"

namespace skerro::repository {

// A charge's usage is (uplink + downlink differences) / 2^20, exact as a double below 2^53 bytes,
// written with 17 digits so that the quota counters take exactly that double. A refused charge
// keeps no values: the next reading charges it again. Every batch rewrites the record, so that a
// wait for replicas after it has a write of its own to wait for, and counts itself in it: a store
// that answers a count lower than one it answered before has lost writes it confirmed.
const std::string kCounterScript = ScriptWithChargeCore(R"lua(
local daily, total, members, values, record, lease =
    KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6]
local instance, boot, start, wall, readAt = ARGV[1], ARGV[2], ARGV[3], ARGV[4], tonumber(ARGV[5])
local figures = {tonumber(ARGV[6]), tonumber(ARGV[7]), tonumber(ARGV[8]), tonumber(ARGV[9])}
local tolerance, token, after = tonumber(ARGV[10]), ARGV[11], ARGV[12]

local holder = redis.call('GET', lease)
if holder ~= instance then return {{'lease', holder or ''}} end

local kept = redis.call('HMGET', record, 'boot', 'start', 'read', 'gc', 'alloc', 'mallocs',
                        'frees', 'base', 'token')
local hasValues = redis.call('EXISTS', values) == 1
local sameRun = false
if kept[1] then
    if token ~= '' and kept[9] == token then
        sameRun = true
    elseif kept[9] ~= after or after == '' then
        -- A run the daemon has not seen begin: told by its start and its figures.
        sameRun = kept[1] == boot and math.abs(tonumber(kept[2]) - tonumber(start)) <= tolerance
        for i = 1, 4 do
            if sameRun and figures[i] < tonumber(kept[3 + i]) then sameRun = false end
        end
    end
    if sameRun and readAt < tonumber(kept[3]) then return {{'old'}} end
elseif hasValues then
    -- Values kept before records: their run told by its start on the wall clock.
    local proxy = redis.call('HGET', values, 'proxy')
    sameRun = proxy and math.abs(tonumber(proxy) - tonumber(wall)) <= tolerance
    redis.call('HDEL', values, 'proxy')
    hasValues = redis.call('EXISTS', values) == 1 or sameRun
end

local found = 'same'
if not kept[1] and not hasValues then
    found = 'first'
elseif not sameRun then
    found = 'run'
    redis.call('DEL', values)
elseif not hasValues then
    found = 'lost'
end
-- Values lost: every user without values in this reading, in every batch of it, is the base.
local base = found == 'lost' or (sameRun and kept[8] and tonumber(kept[8]) == readAt)
if sameRun and kept[1] then start = kept[2] end
redis.call('HSET', record, 'boot', boot, 'start', start, 'wall', wall, 'read', ARGV[5],
           'gc', ARGV[6], 'alloc', ARGV[7], 'mallocs', ARGV[8], 'frees', ARGV[9], 'token', token)
if found == 'lost' then redis.call('HSET', record, 'base', ARGV[5]) end
local applied = redis.call('HINCRBY', record, 'batches', 1)
-- The values carry the reading too: values deleted are told from values never written (every
-- charge of the node refused so far).
redis.call('HSET', values, 'read', ARGV[5])

local wentBack = 0
local answers = {{found, 0, applied}}
for i = 1, (#ARGV - 12) / 3 do
    local key, up, down = ARGV[10 + 3 * i], ARGV[11 + 3 * i], ARGV[12 + 3 * i]
    local upBy, downBy = tonumber(up), tonumber(down)
    local before = redis.call('HGET', values, key)
    if before then
        -- A value lower than the one kept, in one run: another reader zeroed it. Counted whole.
        local upThen, downThen = string.match(before, '^(%d+) (%d+)$')
        upThen, downThen = tonumber(upThen), tonumber(downThen)
        local back = false
        if upThen then
            if upBy >= upThen then upBy = upBy - upThen else back = true end
        end
        if downThen then
            if downBy >= downThen then downBy = downBy - downThen else back = true end
        end
        if back then wentBack = wentBack + 1 end
    end
    local reached = up .. ' ' .. down
    local usage = (upBy + downBy) / 1048576
    local member = 1
    if usage ~= 0 then member = redis.pcall('SISMEMBER', members, key) end
    if not before and base then
        redis.call('HSET', values, key, reached)
        answers[i + 1] = {'b', string.format('%.17g', usage)}
    elseif usage == 0 then
        if before ~= reached then redis.call('HSET', values, key, reached) end
        answers[i + 1] = false
    elseif member == 0 then
        redis.call('HSET', values, key, reached)
        answers[i + 1] = {'x'}
    else
        local usageText = string.format('%.17g', usage)
        local left, refusal = false, member
        if type(member) ~= 'table' then
            left, refusal = chargeBoth(daily, total, key, string.format('%.17g', -usage))
        end
        if left then
            redis.call('HSET', values, key, reached)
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
answers[1][2] = wentBack
return answers
)lua");

namespace {

// The lease: taken when free, renewed by its holder, or taken from a holder that is `replacing`.
constexpr std::string_view kHoldScript = R"lua(
local holder = redis.call('GET', KEYS[1])
if not holder or holder == ARGV[1] or (ARGV[3] ~= '' and holder == ARGV[3]) then
    redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
    return {1, ARGV[1]}
end
return {0, holder}
)lua";

// Compares and deletes in one script, so a daemon whose lease has expired cannot delete the lease
// another one has taken since. The answer is 1 either way: the caller is not told whether there
// was a lease to drop.
constexpr std::string_view kReleaseScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 1
)lua";

// The charge script puts Lua's false, not nil, where it has nothing to say, because a nil would
// end the array there and cut off the elements after it. It arrives as a null, or as a boolean
// false.
bool isNothingReply(const storage::Reply& reply) {
    return reply.type == storage::ReplyType::kNull ||
           (reply.type == storage::ReplyType::kBoolean && reply.integer == 0);
}

bool isTextReply(const storage::Reply& reply) {
    return reply.type == storage::ReplyType::kBulkString ||
           reply.type == storage::ReplyType::kSimpleString;
}

Error unexpectedAnswer() { return Error("redis: unexpected answer to the counter script"); }

// The daily quota of an answer: a number, or none with the reason.
void readDailyAnswer(const storage::Reply& reply, CounterOutcome& outcome) {
    // The script sends false here when a refused user's daily quota could not be read as text;
    // that is reported as a missing key.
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
    // Nothing to charge is a valid answer and gives the default outcome, while nullopt means a
    // malformed one and makes batchOf fail the batch.
    if (isNothingReply(reply)) return outcome;
    if (!reply.IsAggregate() || reply.elements.empty() || !isTextReply(reply.elements[0])) {
        return std::nullopt;
    }
    const std::string& kind = reply.elements[0].text;
    if (kind == "x") {
        outcome.kind = CounterOutcome::Kind::kNotStored;
        return outcome;
    }
    // The letter fixes the length: "c" and "r" carry four elements, "b" two. Checking both here is
    // what makes the indexing of elements 2 and 3 below valid.
    const bool charged = kind == "c" && reply.elements.size() == 4;
    const bool refused = kind == "r" && reply.elements.size() == 4;
    const bool base = kind == "b" && reply.elements.size() == 2;
    if (!(charged || refused || base) || !isTextReply(reply.elements[1])) return std::nullopt;
    QuotaValue usage = ParseQuota(reply.elements[1].text);
    if (usage.error) return std::nullopt;
    // Usage counts units of 2^20 bytes. With "1048576 0" kept, a reading of 3145728 up and 1048576
    // down gives (2097152 + 1048576) / 1048576 = 3.
    outcome.usage = usage.value;
    if (base) {
        outcome.kind = CounterOutcome::Kind::kBase;
        return outcome;
    }
    // Must come before the refusal is written, which replaces any error set here. For a charge
    // that went through, such an error stays beside kCharged: the charge is committed even if the
    // quota left cannot be read.
    readDailyAnswer(reply.elements[2], outcome);
    if (refused) {
        outcome.kind = CounterOutcome::Kind::kRefused;
        // The refusal is the reason; the daily quota, when there is one, still tells the test.
        outcome.error = Error(reply.elements[3].text, ErrorCode::kRefused, true);
    } else {
        outcome.kind = CounterOutcome::Kind::kCharged;
        // True when the script had no values for this user, so that the usage is the full counters
        // and not a difference.
        outcome.whole = reply.elements[3].integer != 0;
    }
    return outcome;
}

// The words the script gives to `found`: "first" when the node has neither record nor values,
// "run" when what it has belongs to another run (its values are then deleted), "lost" when the run
// is the same but the values are gone. A word added there needs a case here, or its batches fail
// as unexpected.
std::optional<NodeFound> nodeFoundOf(const std::string& text) {
    if (text == "same") return NodeFound::kSameRun;
    if (text == "first") return NodeFound::kFirst;
    if (text == "run") return NodeFound::kNewRun;
    if (text == "lost") return NodeFound::kValuesLost;
    return std::nullopt;
}

CounterBatch failedCounterBatch(Error error) {
    CounterBatch batch;
    batch.failed = std::move(error);
    return batch;
}

// The batch read from the script's answer.
CounterBatch batchOf(const storage::Reply& reply, std::size_t charges) {
    if (!reply.IsAggregate() || reply.elements.empty() || !reply.elements[0].IsAggregate() ||
        reply.elements[0].elements.empty() || !isTextReply(reply.elements[0].elements[0])) {
        return failedCounterBatch(unexpectedAnswer());
    }
    const std::vector<storage::Reply>& head = reply.elements[0].elements;
    CounterBatch batch;
    // This answer and "old" consist of the head alone, so they must be recognised before the size
    // is compared with the number of charges. The holder is empty when nobody has the lease, for
    // example after it expired.
    if (head[0].text == "lease" && head.size() == 2) {
        batch.heldBy = head[1].text;
        return batch;
    }
    // Only a reading earlier than the kept one of the same run ends here. With 100 kept, 99 is
    // stale but 100 passes, which lets one reading be sent in several batches.
    if (head[0].text == "old") {
        batch.stale = true;
        return batch;
    }
    const std::optional<NodeFound> found = nodeFoundOf(head[0].text);
    if (!found || head.size() != 3 || reply.elements.size() != charges + 1) {
        return failedCounterBatch(unexpectedAnswer());
    }
    batch.found = *found;
    // Counts users, not counters: one whose uplink and downlink both fell adds one. A counter that
    // fell is charged whole, while the other is still charged by its difference.
    batch.wentBack = static_cast<std::size_t>(head[1].integer);
    batch.applied = static_cast<std::uint64_t>(head[2].integer);
    batch.outcomes.reserve(charges);
    for (std::size_t i = 0; i < charges; ++i) {
        std::optional<CounterOutcome> outcome = counterOutcomeOf(reply.elements[i + 1]);
        // One malformed element discards the outcomes already read. The script has run by then, so
        // this failure speaks of the answer and not of what the store holds.
        if (!outcome) return failedCounterBatch(unexpectedAnswer());
        batch.outcomes.push_back(std::move(*outcome));
    }
    return batch;
}

// Accepts the text only if all of it is a number: "12" gives 12, while "", "12a", " 12", "+12" and
// values beyond 64 bits give none. from_chars stops at the first foreign character without an
// error, hence the test of `end`.
std::optional<std::int64_t> integerOf(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Whether the record's fields (boot, start) name the run `run`.
bool namesRun(const storage::Reply& boot, const storage::Reply& start, const ProxyRunId& run) {
    // The tolerance is inclusive: with the same boot and 100 kept, a start of 105 names the run
    // and 106 does not. Unlike the charge script, this compares neither the token nor the proxy's
    // figures.
    if (!isTextReply(boot) || !isTextReply(start) || boot.text != run.boot) return false;
    const std::optional<std::int64_t> kept = integerOf(start.text);
    return kept && std::llabs(*kept - run.start) <= kProxyStartTolerance.count();
}

// The node's values and the run its record names (or, for values kept before records, the run
// their "proxy" field names on the wall clock).
Result<std::optional<KeptValues>> keptValuesOf(storage::Client& client, std::string_view node) {
    SKERRO_ASSIGN_OR_RETURN(storage::Reply record,
                            client.Do({"HMGET", NodeRecordKey(node), "boot", "start", "wall"}));
    SKERRO_ASSIGN_OR_RETURN(storage::Reply values, client.Do({"HGETALL", CounterValuesKey(node)}));
    if (!record.IsAggregate() || record.elements.size() != 3 || !values.IsAggregate()) {
        return Fail("redis: unexpected answer about the node's values");
    }
    const bool recorded = isTextReply(record.elements[0]);
    // HMGET answers nulls for a missing hash and HGETALL an empty list, so a node never read gives
    // an empty optional, not an error. A record without values still gives a result, with nothing
    // in `reached`.
    if (!recorded && values.elements.empty()) return std::optional<KeptValues>();
    KeptValues kept{.node = std::string(node), .run = {}, .reached = {}};
    if (recorded) {
        kept.run.boot = record.elements[0].text;
        kept.run.start = integerOf(record.elements[1].text).value_or(0);
        kept.run.wallStart = integerOf(record.elements[2].text).value_or(0);
    }
    for (std::size_t i = 0; i + 1 < values.elements.size(); i += 2) {
        const std::string& field = values.elements[i].text;
        const std::string& value = values.elements[i + 1].text;
        if (field == "proxy") {
            kept.run.wallStart = integerOf(value).value_or(0);
            continue;
        }
        const std::size_t space = value.find(' ');
        // Skips the "read" field, a bare time kept in the same hash as the users. A user's value
        // such as "12 34" splits at the space into 12 up and 34 down; if either half is not a
        // number, the user is left out.
        if (space == std::string::npos) continue;
        const auto up = integerOf(std::string_view(value).substr(0, space));
        const auto down = integerOf(std::string_view(value).substr(space + 1));
        if (up && down) kept.reached[field] = {*up, *down};
    }
    return std::optional<KeptValues>(std::move(kept));
}

// The names of the nodes whose keys under `prefix` the store holds.
Result<std::vector<std::string>> nodesUnder(storage::Client& client, std::string_view prefix) {
    std::vector<std::string> nodes;
    std::string cursor = "0";
    const std::string pattern = std::string(prefix) + "*";
    // SCAN may return an empty page before it is done, so only the cursor "0" ends the loop. It
    // may also return a key twice, so a node can appear more than once in the result; COUNT is a
    // hint and not a limit.
    do {
        SKERRO_ASSIGN_OR_RETURN(storage::Reply page,
                                client.Do({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"}));
        if (!page.IsAggregate() || page.elements.size() != 2 || !page.elements[1].IsAggregate()) {
            return Fail("redis: unexpected answer to SCAN");
        }
        cursor = page.elements[0].text;
        for (const storage::Reply& key : page.elements[1].elements) {
            nodes.push_back(key.text.substr(prefix.size()));
        }
    } while (cursor != "0");
    return nodes;
}

}  // namespace

// The node's name follows the prefix unchanged, here and in the two functions below, because
// nodesUnder gets it back by cutting the prefix off.
std::string CounterValuesKey(std::string_view node) {
    return std::string(kCounterValuesPrefix) + std::string(node);
}

std::string NodeRecordKey(std::string_view node) {
    return std::string(kNodeRecordPrefix) + std::string(node);
}

std::string NodeLeaseKey(std::string_view node) {
    return std::string(kNodeLeasePrefix) + std::string(node);
}

CounterBatch ChargeCountersWithScript(storage::Client& client, std::string_view node,
                                      const NodeReading& reading,
                                      std::span<const CounterCharge> charges) {
    const std::string valuesKey = CounterValuesKey(node);
    const std::string recordKey = NodeRecordKey(node);
    const std::string leaseKey = NodeLeaseKey(node);
    // The order is the script's ARGV 3 to 12, after the instance and the boot. Charges follow in
    // threes from ARGV 13, so two of them make 18 arguments and the script's loop runs (18 - 12) /
    // 3 = 2 times. An entry added here shifts every index the script uses for charges.
    const std::string head[] = {std::to_string(reading.run.start),
                                std::to_string(reading.run.wallStart),
                                std::to_string(reading.readAt),
                                std::to_string(reading.figures.numGc),
                                std::to_string(reading.figures.totalAlloc),
                                std::to_string(reading.figures.mallocs),
                                std::to_string(reading.figures.frees),
                                std::to_string(kProxyStartTolerance.count()),
                                reading.run.token,
                                reading.run.after};
    // Owns the digits that `args` only points to. It is filled completely before a view is taken,
    // since a growing vector moves its strings and would leave views of short ones dangling. Like
    // the keys and `head`, it has to live until the call returns.
    std::vector<std::string> values;
    values.reserve(2 * charges.size());
    for (const CounterCharge& charge : charges) {
        values.push_back(std::to_string(charge.uplink));
        values.push_back(std::to_string(charge.downlink));
    }
    std::vector<std::string_view> args = {"EVAL",
                                          kCounterScript,
                                          "6",
                                          keys::kDailyQuota,
                                          keys::kTotalQuota,
                                          keys::kVLessUsers,
                                          valuesKey,
                                          recordKey,
                                          leaseKey,
                                          reading.instance,
                                          reading.run.boot};
    args.insert(args.end(), std::begin(head), std::end(head));
    args.reserve(args.size() + 3 * charges.size());
    for (std::size_t i = 0; i < charges.size(); ++i) {
        args.push_back(charges[i].key);
        args.push_back(values[2 * i]);
        args.push_back(values[2 * i + 1]);
    }
    // Sent again when its answer is lost: the values kept make a second run charge nothing.
    Result<storage::Replicated> answer = client.DoReplicated(args, storage::Repeat::kSafe);
    if (!answer) return failedCounterBatch(std::move(answer).error());
    CounterBatch batch = batchOf(answer->reply, charges.size());
    // Left unset when no replicas were asked for, so that "not asked" differs from "asked, none
    // acknowledged".
    if (answer->asked > 0 && !batch.failed) {
        batch.replicas = ReplicaAcknowledgement{.asked = answer->asked,
                                                .acknowledged = answer->acknowledged,
                                                .error = std::move(answer->waitFailed)};
    }
    return batch;
}

// Reading the holder and setting the lease happen in one script, so two daemons cannot both find
// it free. An empty `replacing` takes the lease from nobody. Repeating the call is harmless: the
// second run finds its own instance and renews for the full time. Redis rejects an expiry of zero,
// so `lease` must be at least 1 ms.
Result<NodeHold> HoldNodeWithScript(storage::Client& client, std::string_view node,
                                    std::string_view instance, std::chrono::milliseconds lease,
                                    std::string_view replacing) {
    const std::string leaseKey = NodeLeaseKey(node);
    const std::string milliseconds = std::to_string(lease.count());
    SKERRO_ASSIGN_OR_RETURN(storage::Reply answer,
                            client.Do({"EVAL", kHoldScript, "1", leaseKey, instance, milliseconds,
                                       replacing},
                                      storage::Repeat::kSafe));
    if (!answer.IsAggregate() || answer.elements.size() != 2) {
        return Fail("redis: unexpected answer to the node's lease");
    }
    const bool held = answer.elements[0].integer == 1;
    // The script names the holder in both cases, but it is passed on only when it is another
    // instance.
    return NodeHold{.held = held, .holder = held ? std::string() : answer.elements[1].text};
}

Status ReleaseNodeWithScript(storage::Client& client, std::string_view node,
                             std::string_view instance) {
    const std::string leaseKey = NodeLeaseKey(node);
    SKERRO_TRY(client.Do({"EVAL", kReleaseScript, "1", leaseKey, instance}, storage::Repeat::kSafe));
    return {};
}

Result<std::optional<KeptValues>> FindKeptValuesIn(storage::Client& client, std::string_view node,
                                                    const ProxyRunId& run) {
    // A named node is read as it is, without checking that its values belong to `run`.
    if (!node.empty()) return keptValuesOf(client, node);
    // Few keys: a record per node that shares the store.
    SKERRO_ASSIGN_OR_RETURN(std::vector<std::string> recorded,
                            nodesUnder(client, kNodeRecordPrefix));
    for (const std::string& candidate : recorded) {
        SKERRO_ASSIGN_OR_RETURN(storage::Reply record,
                                client.Do({"HMGET", NodeRecordKey(candidate), "boot", "start"}));
        if (record.IsAggregate() && record.elements.size() == 2 &&
            namesRun(record.elements[0], record.elements[1], run)) {
            return keptValuesOf(client, candidate);
        }
    }
    // Values kept before records name their run on the wall clock.
    SKERRO_ASSIGN_OR_RETURN(std::vector<std::string> valued,
                            nodesUnder(client, kCounterValuesPrefix));
    // This pass also meets nodes that have a record. They drop out because the script removes
    // "proxy" with the first batch it applies to a node, and a missing field gives no start.
    for (const std::string& candidate : valued) {
        SKERRO_ASSIGN_OR_RETURN(storage::Reply proxy,
                                client.Do({"HGET", CounterValuesKey(candidate), "proxy"}));
        const std::optional<std::int64_t> start =
            isTextReply(proxy) ? integerOf(proxy.text) : std::nullopt;
        if (start && std::llabs(*start - run.wallStart) <= kProxyStartTolerance.count()) {
            return keptValuesOf(client, candidate);
        }
    }
    // Finding no node is a success with an empty value; errors are kept for the store itself.
    return std::optional<KeptValues>();
}

// One DEL takes all keys together, since a partial removal would mislead the next batch: a record
// without values reads as "lost", and users' counters become the base instead of being charged.
// With both gone the node is "first" again. The lease goes whoever holds it, so a daemon still
// charging the node is refused until it takes the lease again.
Status ForgetNodeIn(storage::Client& client, std::string_view node) {
    SKERRO_TRY(client.Do(
        {"DEL", CounterValuesKey(node), NodeRecordKey(node), NodeLeaseKey(node)}));
    return {};
}

}  // namespace skerro::repository
