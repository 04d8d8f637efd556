/*
 * Keeps a run of consecutive refusals: a taken or already held user ends it, an error lengthens
 * it, and other results leave it as it is.
 */
#include "telemetry/add_refusals.h"

#include <algorithm>

namespace skerro::telemetry {

void AddRefusals::Saw(CallResult result, const Error* error, std::size_t activeUsers) {
    if (result == CallResult::kOk || result == CallResult::kExists) {
        if (inARow_.load(std::memory_order_relaxed) == 0) return;
        std::lock_guard guard(lock_);
        inARow_.store(0, std::memory_order_relaxed);
        // A run that never reached the threshold ends silently. The callback runs under lock_, so
        // it must not call Saw.
        if (refusingEvery_) changed_(std::nullopt);
        refusingEvery_ = false;
        return;
    }
    if (result != CallResult::kError || error == nullptr) return;
    // No active users need 1 refusal, 5 need 5, and 200 need 16.
    const std::size_t enough = std::clamp<std::size_t>(activeUsers, 1, kRefusalsInARow);
    std::lock_guard guard(lock_);
    const std::size_t refused = inARow_.load(std::memory_order_relaxed) + 1;
    inARow_.store(refused, std::memory_order_relaxed);
    if (refused < enough) return;
    // The latest reason replaces the one before: the proxy's answer as it stands.
    refusingEvery_ = true;
    changed_("the proxy refuses every add: " + error->message);
}

}  // namespace skerro::telemetry
