/*
 * Tells passing failures from lasting ones by error code, and by the server's own words when the
 * code is kRefused.
 */
#include "storage/retry.h"

namespace skerro::storage {

bool IsRetryableErrorReply(std::string_view text) {
    // The space ending each prefix makes it match a whole word; the first text must match
    // entirely.
    return text == "ERR max number of clients reached" || text.starts_with("LOADING ") ||
           text.starts_with("READONLY ") || text.starts_with("CLUSTERDOWN ") ||
           text.starts_with("TRYAGAIN ");
}

bool IsReadOnlyReply(std::string_view text) { return text.starts_with("READONLY "); }

bool IsRetryable(const Error& error) {
    return error.code == ErrorCode::kUnavailable ||
           (error.code == ErrorCode::kRefused && IsRetryableErrorReply(error.message));
}

}  // namespace skerro::storage
