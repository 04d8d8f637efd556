#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "delivery/vless/monitor.h"
#include "logger/logger.h"

namespace skerro::delivery::vless {

// What is said while the stored users cannot be listed, or their listing is held back: the log
// line at the first failure of a stretch and then only when the reason changes, and the reason
// for the monitor while it lasts. A store that flaps says each reason once per kRepeatAfter, not
// once per flap; the monitor is told how many tries of the stretch failed. Safe for concurrent
// use.
class ListingTrouble {
public:
    using Clock = std::chrono::steady_clock;

    // How long after its line a reason is logged again when a new stretch of failures begins.
    static constexpr std::chrono::minutes kRepeatAfter{10};

    ListingTrouble(std::shared_ptr<logger::Logger> logger, Monitor& monitor)
        : logger_(std::move(logger)), monitor_(monitor) {}

    // A listing came with `error`: "failed to retrieve users". With `read` false it failed
    // (a try of a stretch); with it true members were passed over or quotas not read, and the
    // listing stands.
    void Failed(const Error& error, bool read, Clock::time_point now = Clock::now());
    // A listing came without an error.
    void Listed();
    // A listing would remove `removals` of the `active` users with `stored` users listed: it is
    // held back. Logged at the first of a stretch.
    void Held(std::size_t stored, std::size_t active, std::size_t removals);
    // A listing was carried out: whatever was held or failed is over.
    void Applied();

private:
    // Tells the monitor the trouble that stands now; under lock_.
    void tell();

    std::shared_ptr<logger::Logger> logger_;
    Monitor& monitor_;

    std::mutex lock_;
    std::size_t failures_ = 0;                   // tries failed in the stretch that stands; 0: none
    std::string failure_;                        // the reason of the latest
    std::string logged_;                         // the reason logged last
    std::optional<Clock::time_point> loggedAt_;  // and when
    std::optional<std::string> held_;            // why a listing is held back
};

}  // namespace skerro::delivery::vless
