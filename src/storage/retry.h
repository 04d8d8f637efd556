#pragma once

#include <string_view>

#include "common/error.h"
#include "common/retry_backoff.h"

namespace skerro::storage {

// Attempts of one command in all.
inline constexpr int kMaxAttempts = 4;

// Whether an error answer of the server is worth another attempt: the server is busy starting,
// is a replica, or is short of clients for now.
bool IsRetryableErrorReply(std::string_view text);

// Whether an error answer says that the server is a replica now ("READONLY ..."): a master
// demoted while the connection stayed open. Such a connection is of no further use for writes.
bool IsReadOnlyReply(std::string_view text);

// Whether a failure with `error` is worth another attempt: the connection could not be had or
// broke, or the server answered that it is busy. Whether the command may be sent again is the
// caller's to judge from `error.notApplied`.
bool IsRetryable(const Error& error);

}  // namespace skerro::storage
