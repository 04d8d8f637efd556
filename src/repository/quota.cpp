#include "repository/quota.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "repository/charge_commands.h"
#include "repository/quote.h"
#include "repository/store_keys.h"
#include "storage/command_writer.h"
#include "storage/retry.h"

namespace skerro::repository {
namespace {

using storage::Reply;

// The daily quota from the reply to a read of it, into `user.DailyQuota`; the error of the read
// or of the parse, if any.
std::optional<Error> readDailyInto(Result<Reply> reply, domain::User& user) {
    auto text = storage::ReplyText(std::move(reply));
    if (!text) return std::move(text).error();
    QuotaValue quota = ParseQuota(*text);
    user.DailyQuota = quota.value;
    return std::move(quota.error);
}

bool mayHaveApplied(const Result<Reply>& result) {
    return result.has_value() || !result.error().notApplied;
}

// A charge of which the store certainly applied nothing, failed for a passing cause.
bool worthAnotherAttempt(const ChargeReplies& replies) {
    return !mayHaveApplied(replies.daily) && !mayHaveApplied(replies.total) &&
           storage::IsRetryable(replies.daily.error()) &&
           storage::IsRetryable(replies.total.error());
}

// The outcome of one charge from what its commands came to.
Charge outcomeOf(ChargeReplies replies, domain::User user) {
    Result<Reply>& daily = replies.daily;
    Result<Reply>& total = replies.total;
    if (!daily) {
        Error error = std::move(daily).error();
        // The total decrement went out with it: once that may have been applied, so may part of
        // the charge.
        error.notApplied = error.notApplied && !mayHaveApplied(total);
        return Charge{std::nullopt, std::move(error), std::nullopt};
    }
    // The daily decrement answers with the counter's new value.
    std::optional<double> dailyLeft;
    if (domain::User afterDecrement; !readDailyInto(std::move(daily), afterDecrement)) {
        dailyLeft = afterDecrement.DailyQuota;
    }
    if (!total) {
        Error error = std::move(total).error();
        error.notApplied = false;  // the daily decrement stands
        return Charge{std::nullopt, std::move(error), dailyLeft};
    }
    std::optional<Error> readError = readDailyInto(std::move(replies.readBack), user);
    if (!readError) dailyLeft = user.DailyQuota;
    return Charge{std::move(user), std::move(readError), dailyLeft};
}

// The counter whose decrement stands while the other's was refused as it ran (a field that is no
// number, a key of another type): the transaction applied half of the charge.
std::optional<std::string_view> standingAlone(const ChargeReplies& replies) {
    const auto refusedAsItRan = [](const Result<Reply>& result) {
        return !result && result.error().code == ErrorCode::kRefused && result.error().notApplied;
    };
    if (replies.daily && refusedAsItRan(replies.total)) return keys::kDailyQuota;
    if (replies.total && refusedAsItRan(replies.daily)) return keys::kTotalQuota;
    return std::nullopt;
}

// The outcome of a charge half applied, once the decrement that stood was undone (or not).
Charge undoneOutcome(ChargeReplies replies, std::string_view standing, Result<Reply> undo,
                     double usage) {
    const bool dailyStood = standing == keys::kDailyQuota;
    Error refusal = dailyStood ? replies.total.error() : replies.daily.error();
    domain::User daily;
    if (!undo) {
        // The decrement may stand: the charge is neither whole nor certainly absent.
        refusal.message += "; the decrement of " + std::string(standing) +
                           " could not be undone: " + undo.error().message;
        refusal.notApplied = false;
        std::optional<double> dailyLeft;
        if (dailyStood && !readDailyInto(std::move(replies.daily), daily)) {
            dailyLeft = daily.DailyQuota;
        }
        return Charge{std::nullopt, std::move(refusal), dailyLeft};
    }
    // Nothing of the charge is left. As with a refusal of the script, the daily quota as it
    // stands less the usage tells the quota test.
    std::optional<double> dailyLeft;
    if (dailyStood && !readDailyInto(std::move(undo), daily)) dailyLeft = daily.DailyQuota - usage;
    return Charge{std::nullopt, std::move(refusal), dailyLeft};
}

// A charge of which one decrement stands, the other refused.
struct HalfCharge {
    std::size_t index;
    std::string_view standing;  // the counter whose decrement stands
    ChargeReplies replies;
};

// Undoes the decrement that stands of each half-applied charge, in one pipeline, so that a
// refused counter leaves its charge carried rather than charged to one counter in silence.
void undoHalves(storage::Client& client, std::span<const UsageCharge> charges,
                std::vector<HalfCharge>& halves, std::vector<Charge>& outcomes) {
    if (halves.empty()) return;
    std::vector<std::string> commands;
    commands.reserve(halves.size());
    for (const HalfCharge& half : halves) {
        const UsageCharge& charge = charges[half.index];
        const std::string increment = DecrementText(-charge.usage);
        const std::string_view undo[] = {"HINCRBYFLOAT", half.standing, charge.key, increment};
        storage::AppendCommand(commands.emplace_back(), undo);
    }
    std::vector<Result<Reply>> undone = client.Pipeline(commands);
    for (std::size_t n = 0; n < halves.size(); ++n) {
        HalfCharge& half = halves[n];
        outcomes[half.index] = undoneOutcome(std::move(half.replies), half.standing,
                                             std::move(undone[n]), charges[half.index].usage);
    }
}

}  // namespace

QuotaValue ParseQuota(std::string_view text) {
    std::string_view digits = text;
    // from_chars takes no "+"; a sign of its own after it stays an error.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') {
        digits.remove_prefix(1);
    }
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return {0, Error("cannot parse quota " + Quote(text) + " as a number")};
    }
    if (ec == std::errc::result_out_of_range) {
        // Well formed but too large or too small: strtod tells which, with the sign.
        value = std::strtod(std::string(digits).c_str(), nullptr);
        if (std::isinf(value)) return {value, Error("quota " + Quote(text) + " is out of range")};
    }
    return {value, std::nullopt};
}

std::optional<Error> ReadDailyQuota(storage::Client& client, std::string_view key,
                                    domain::User& user) {
    return readDailyInto(client.Do({"HGET", keys::kDailyQuota, key}), user);
}

std::vector<Charge> ChargeUsages(storage::Client& client, std::span<const UsageCharge> charges,
                                 RecordOf recordOf, HalfApplied halfApplied) {
    std::vector<Charge> outcomes(charges.size());
    std::vector<std::size_t> pending(charges.size());
    std::iota(pending.begin(), pending.end(), std::size_t{0});
    for (int attempt = 1; !pending.empty(); ++attempt) {
        std::vector<std::string> commands;
        commands.reserve(pending.size() * kCommandsPerCharge);
        for (std::size_t index : pending) {
            AppendChargeCommands(commands, charges[index].key, charges[index].usage);
        }
        std::vector<Result<Reply>> replies = client.Pipeline(commands);

        std::vector<std::size_t> again;
        std::vector<HalfCharge> halves;
        for (std::size_t n = 0; n < pending.size(); ++n) {
            ChargeReplies own =
                RepliesOfCharge({replies.data() + n * kCommandsPerCharge, kCommandsPerCharge});
            const std::size_t index = pending[n];
            if (attempt < storage::kMaxAttempts && worthAnotherAttempt(own)) {
                again.push_back(index);
            } else if (auto standing = standingAlone(own);
                       standing && halfApplied == HalfApplied::kUndone) {
                halves.push_back({index, *standing, std::move(own)});
            } else {
                outcomes[index] = outcomeOf(std::move(own), recordOf(charges[index].id));
            }
        }
        undoHalves(client, charges, halves, outcomes);
        if (!again.empty()) std::this_thread::sleep_for(RetryBackoff(attempt));
        pending = std::move(again);
    }
    return outcomes;
}

}  // namespace skerro::repository
