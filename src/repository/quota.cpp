#include "repository/quota.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "repository/charge_commands.h"
#include "repository/quote.h"
#include "repository/store_keys.h"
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
                                 RecordOf recordOf) {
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
        for (std::size_t n = 0; n < pending.size(); ++n) {
            ChargeReplies own =
                RepliesOfCharge({replies.data() + n * kCommandsPerCharge, kCommandsPerCharge});
            const std::size_t index = pending[n];
            if (attempt < storage::kMaxAttempts && worthAnotherAttempt(own)) {
                again.push_back(index);
            } else {
                outcomes[index] = outcomeOf(std::move(own), recordOf(charges[index].id));
            }
        }
        if (!again.empty()) std::this_thread::sleep_for(RetryBackoff(attempt));
        pending = std::move(again);
    }
    return outcomes;
}

}  // namespace skerro::repository
