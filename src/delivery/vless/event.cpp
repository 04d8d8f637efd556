#include "delivery/vless/event.h"

#include "common/retry_backoff.h"
#include "delivery/vless/payload.h"
#include "repository/user_key.h"
#include "common/stoppable_sleep.h"

namespace skerro::delivery::vless {

using logger::Err;
using logger::Text;

void Event::ReceiveEvents(repository::Subscription& subscription, const std::stop_token& stop) {
    if (subscription.Subscribed()) monitor_->Subscribed(true);
    // Subscriptions made since the last message: one that breaks as soon as it stands is made
    // again with a growing wait, not at once.
    int sinceMessage = 0;
    while (!stop.stop_requested()) {
        if (!subscription.Subscribed()) {
            if (!subscribeAgain(subscription, sinceMessage, stop)) return;
            monitor_->Subscribed(true);
            manager_->Reconcile();
        }
        Result<repository::Message> message = subscription.Receive();
        if (stop.stop_requested()) return;
        if (!message) {
            monitor_->SubscriptionDown(message.error().message);
            logger_->Error("failed to receive event", Err(message.error()));
            continue;
        }
        sinceMessage = 0;
        Handle(message->payload);
    }
}

bool Event::subscribeAgain(repository::Subscription& subscription, int& sinceMessage,
                           const std::stop_token& stop) {
    for (int attempt = 1;; ++attempt) {
        if (sinceMessage > 0 && !SleepFor(RetryBackoff(sinceMessage), stop)) {
            return false;
        }
        ++sinceMessage;
        Status subscribed = subscription.Subscribe();
        if (subscribed) {
            logger_->Info("subscribed to events again", logger::Integer("attempts", attempt));
            return true;
        }
        monitor_->SubscriptionDown(subscribed.error().message);
        if (attempt == 1) logger_->Error("failed to subscribe to events", Err(subscribed.error()));
    }
}

void Event::Handle(std::string_view payload) {
    const EventAction action = ClassifyPayload(payload);
    if (action.kind == EventAction::Kind::kUnknown) {
        monitor_->EventStarted(Monitor::Event::kUnknown);
        logger_->Info("unknown event received", Text("payload", payload));
        monitor_->EventDone();
        return;
    }
    const Change change = action.kind == EventAction::Kind::kAdd ? Change::kAdd : Change::kRemove;

    // A key too short to hold a UUID names no user; the listener goes on with the next event.
    Result<std::string> uuid = repository::UUIDOf(action.key);
    if (!uuid) {
        monitor_->EventStarted(Monitor::Event::kBadKey);
        logger_->Error(ChangeFailure(change), Err(uuid.error()));
        monitor_->EventDone();
        return;
    }
    monitor_->EventStarted(change == Change::kAdd ? Monitor::Event::kUp : Monitor::Event::kDown);
    act(change, *uuid);
    monitor_->EventDone();
}

void Event::act(Change change, const std::string& uuid) {
    // A place of the window per user with changes out, not per change: the changes that wait
    // behind a call that hangs take no place from other users.
    bool first = false;
    {
        std::lock_guard guard(outstandingLock_);
        first = ++outstanding_[uuid] == 1;
    }
    if (first) inFlight_.Enter();
    manager_->StartEventChange(change, uuid, [this, change, uuid](const Status& done) {
        if (!done) {
            logger_->Error(ChangeFailure(change), Text("uuid", uuid), Err(done.error()));
        } else if (change == Change::kAdd) {
            logger_->Debug("created user successfully", Text("uuid", uuid));
        } else {
            logger_->Debug("removed user successfully", Text("uuid", uuid));
        }
        bool last = false;
        {
            std::lock_guard guard(outstandingLock_);
            const auto found = outstanding_.find(uuid);
            last = --found->second == 0;
            if (last) outstanding_.erase(found);
        }
        if (last) inFlight_.Leave();
    });
}

}  // namespace skerro::delivery::vless
