#pragma once

#include <memory>
#include <string_view>

#include "delivery/vless/manager.h"
#include "delivery/vless/window.h"
#include "logger/logger.h"
#include "repository/interfaces.h"

namespace skerro::delivery::vless {

// The event listener: turns each payload published on the event channel into an add or a
// removal of one user.
class Event {
public:
    Event(std::shared_ptr<logger::Logger> logger, std::shared_ptr<Manager> manager)
        : logger_(std::move(logger)), manager_(std::move(manager)) {}
    // The outcomes still to come refer to this listener.
    ~Event() { WaitHandled(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Handles the subscription's messages one at a time, in the order they come, for as long as
    // the process lives. A subscription that is lost, or could not be made at start, is made
    // again, trying without end; once it stands again the Manager reconciles the users with the
    // store, for the messages that were published meanwhile.
    [[noreturn]] void ReceiveEvents(repository::Subscription& subscription) const;

    // Acts on one payload: starts the user's change and returns, waiting only while
    // Manager::kProxyWindow changes are in flight. The outcome is logged when the proxy answers.
    void Handle(std::string_view payload) const;
    // Waits until every change started by Handle has its outcome.
    void WaitHandled() const { inFlight_.WaitEmpty(); }

private:
    // Subscribes until it stands, backing off between attempts; the first failure is logged.
    void subscribeAgain(repository::Subscription& subscription) const;
    // Starts adding or removing the user; the outcome is logged.
    void act(bool add, const std::string& uuid) const;

    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<Manager> manager_;
    mutable Window inFlight_{Manager::kProxyWindow};
};

}  // namespace skerro::delivery::vless
