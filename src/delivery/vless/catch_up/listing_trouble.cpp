/*
 * Turns the outcomes of listing the stored users into log lines and one trouble text for the
 * monitor. Two conditions are kept apart under one lock: failed listings in a row, and a listing
 * held back. Each outcome changes its own condition and then passes on the text that now holds.
 */
#include "delivery/vless/catch_up/listing_trouble.h"

namespace skerro::delivery::vless {

void ListingTrouble::Failed(const Error& error, bool read, Clock::time_point now) {
    std::lock_guard guard(lock_);
    // Within a stretch only a change is said; a new stretch says its reason unless that was
    // said lately, as it is when the store flaps.
    const bool changed = error.message != logged_;
    const bool stale = !loggedAt_ || now - *loggedAt_ >= kRepeatAfter;
    if (changed || (failures_ == 0 && stale)) {
        logger_->Error("failed to retrieve users", logger::Err(error));
        logged_ = error.message;
        loggedAt_ = now;
    }
    // An error that still came with a listing may be logged, but it ends the stretch of failures.
    if (read) {
        failures_ = 0;
    } else {
        ++failures_;
        failure_ = error.message;
    }
    tell();
}

void ListingTrouble::Listed() {
    std::lock_guard guard(lock_);
    // The last logged message and its time stay, so the same error soon after is not logged again.
    failures_ = 0;
    tell();
}

void ListingTrouble::Held(std::size_t stored, std::size_t active, std::size_t removals) {
    std::lock_guard guard(lock_);
    // Logged once until Applied, while the text below takes each call's counts.
    if (!held_) {
        logger_->Error("stored users held back: the listing would remove most active users",
                       logger::Integer("stored", static_cast<std::int64_t>(stored)),
                       logger::Integer("active", static_cast<std::int64_t>(active)),
                       logger::Integer("removed", static_cast<std::int64_t>(removals)));
    }
    held_ = "the store lists " + std::to_string(stored) + " users, which would remove " +
            std::to_string(removals) + " of the " + std::to_string(active) +
            " active users: none is changed until it lists them";
    tell();
}

void ListingTrouble::Applied() {
    std::lock_guard guard(lock_);
    held_.reset();
    tell();
}

// Called with the lock held. Failures hide a held-back listing, which shows again once they end.
void ListingTrouble::tell() {
    if (failures_ > 0) {
        monitor_.StoredUsersTrouble("the stored users cannot be listed (attempts: " +
                                    std::to_string(failures_) + "): " + failure_);
    } else {
        monitor_.StoredUsersTrouble(held_);
    }
}

}  // namespace skerro::delivery::vless
