#include "repository/quota.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/float_text.h"
#include "repository/quote.h"
#include "repository/store_keys.h"

namespace skerro::repository {
namespace {

// The decrement as the store reads it: plain decimal, never an exponent, and 0 rather than -0.
std::string negated(double usage) { return usage == 0 ? "0" : FormatFloat(-usage); }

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
    auto text = storage::ReplyText(client.Do({"HGET", keys::kDailyQuota, key}));
    if (!text) return std::move(text).error();
    QuotaValue quota = ParseQuota(*text);
    user.DailyQuota = quota.value;
    return std::move(quota.error);
}

Charge ChargeUsage(storage::Client& client, std::string_view key, double usage, domain::User user) {
    const std::string decrement = negated(usage);
    auto daily =
        client.Do({"HINCRBYFLOAT", keys::kDailyQuota, key, decrement}, storage::Repeat::kOnce);
    if (!daily) return Charge{std::nullopt, std::move(daily).error()};
    auto total =
        client.Do({"HINCRBYFLOAT", keys::kTotalQuota, key, decrement}, storage::Repeat::kOnce);
    if (!total) {
        Error error = std::move(total).error();
        error.notApplied = false;  // the daily decrement stands
        return Charge{std::nullopt, std::move(error)};
    }
    std::optional<Error> readError = ReadDailyQuota(client, key, user);
    return Charge{std::move(user), std::move(readError)};
}

}  // namespace skerro::repository
