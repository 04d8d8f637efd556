#pragma once

#include <memory>
#include <string_view>

#include "delivery/vless/manager.h"
#include "logger/logger.h"
#include "repository/interfaces.h"

namespace skerro::delivery::vless {

// The event listener: turns each payload published on the event channel into an add or a
// removal of one user.
class Event {
public:
    Event(std::shared_ptr<logger::Logger> logger, std::shared_ptr<Manager> manager)
        : logger_(std::move(logger)), manager_(std::move(manager)) {}

    // Handles the subscription's messages one at a time, in the order they come, for as long as
    // the process lives. A failed receive is logged at fatal level, which ends the process.
    [[noreturn]] void ReceiveEvents(repository::Subscription& subscription) const;

    // Acts on one payload and logs the outcome.
    void Handle(std::string_view payload) const;

private:
    // Adds or removes the user, and logs the outcome.
    void act(bool add, const std::string& uuid) const;

    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<Manager> manager_;
};

}  // namespace skerro::delivery::vless
