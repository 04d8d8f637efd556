#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/reply.h"

namespace skerro::repository {

// The commands of one charge, in this order: MULTI, the daily decrement, the total decrement,
// EXEC, and the read-back of the daily quota. The two decrements are one transaction, so the
// store applies both or neither, a counter that refuses its own decrement at run time aside.
inline constexpr std::size_t kCommandsPerCharge = 5;
// The decrement of a charge of `usage` as the store reads it: plain decimal, never an exponent,
// and 0 rather than -0.
std::string DecrementText(double usage);
void AppendChargeCommands(std::vector<std::string>& commands, std::string_view key, double usage);

// What the decrements and the read-back of one charge came to, as if each had been sent alone.
struct ChargeReplies {
    Result<storage::Reply> daily;
    Result<storage::Reply> total;
    Result<storage::Reply> readBack;
};

// Reads the results of one charge's commands (kCommandsPerCharge of them). Without a result of
// the transaction, both decrements share the fate of EXEC: refused (nothing applied, with the
// reason a decrement was refused for when it was), or unknown (both or neither applied).
ChargeReplies RepliesOfCharge(std::span<Result<storage::Reply>> replies);

}  // namespace skerro::repository
