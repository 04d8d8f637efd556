#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "delivery/vless/accounting/reset/ledger.h"
#include "repository/reset/usage_charges.h"

namespace skerro::delivery::vless {

// Whether a charge's answer decides on the user's daily quota: a used-up quota removes the user.
enum class QuotaTest : std::uint8_t { kSkip, kTest };

// One user's usage to charge, as the ledger holds it.
struct ChargeOrder {
    Ledger::Opened usage;
    QuotaTest quota = QuotaTest::kSkip;
};

// Charges sent to the store together under one identity.
struct SentCharges {
    std::string id;
    std::int64_t sentAt = 0;  // when first sent, seconds since the epoch
    std::vector<ChargeOrder> orders;
    // When first sent by this run, on a clock that is never set: none for a batch an earlier run
    // sent, whose age only `sentAt` tells.
    std::optional<std::chrono::steady_clock::time_point> sentHere{};
};

// Now, as a batch's send time: seconds since the epoch.
inline std::int64_t SecondsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The charges of `orders`, as the store is sent them.
inline std::vector<repository::UsageCharge> ChargesOf(const std::vector<ChargeOrder>& orders) {
    std::vector<repository::UsageCharge> charges;
    charges.reserve(orders.size());
    for (const ChargeOrder& order : orders) {
        charges.push_back(
            {.id = order.usage.uuid, .key = order.usage.key, .usage = order.usage.usage});
    }
    return charges;
}

}  // namespace skerro::delivery::vless
