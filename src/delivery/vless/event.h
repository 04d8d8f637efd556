#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "delivery/vless/changes/change.h"
#include "delivery/vless/changes/window.h"
#include "delivery/vless/manager.h"
#include "delivery/vless/monitor.h"
#include "logger/logger.h"
#include "repository/interfaces.h"

namespace skerro::delivery::vless {

// The event listener: turns each payload published on the event channel into an add or a
// removal of one user.
class Event {
public:
    Event(std::shared_ptr<logger::Logger> logger, std::shared_ptr<Manager> manager,
          std::shared_ptr<Monitor> monitor)
        : logger_(std::move(logger)),
          manager_(std::move(manager)),
          monitor_(monitor != nullptr ? std::move(monitor) : std::make_shared<Monitor>()) {}
    // The outcomes still to come refer to this listener.
    ~Event() { WaitHandled(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Handles the subscription's messages one at a time, in the order they come, until `stop`.
    // A subscription that is lost, or could not be made at start, is made again, trying without
    // end; once it stands again the Manager reconciles the users with the store, for the
    // messages that were published meanwhile. A stop ends a wait for a message only together
    // with the subscription's Interrupt.
    void ReceiveEvents(repository::Subscription& subscription, const std::stop_token& stop);

    // Acts on one payload: starts the user's change and returns, waiting only while
    // UserChanges::kProxyWindow users have changes out. The outcome is logged when the proxy
    // answers.
    void Handle(std::string_view payload);
    // Waits until every change started by Handle has its outcome.
    void WaitHandled() { inFlight_.WaitEmpty(); }

private:
    // Subscribes until it stands or `stop`, backing off by the subscriptions made since the last
    // message (`sinceMessage`, counted on); the first failure is logged. False at a stop.
    bool subscribeAgain(repository::Subscription& subscription, int& sinceMessage,
                        const std::stop_token& stop);
    // Starts the user's change; the outcome is logged.
    void act(Change change, const std::string& uuid);

    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<Manager> manager_;
    std::shared_ptr<Monitor> monitor_;
    Window inFlight_{UserChanges::kProxyWindow};
    std::mutex outstandingLock_;
    std::unordered_map<std::string, std::size_t> outstanding_;  // changes out, by user
};

}  // namespace skerro::delivery::vless
