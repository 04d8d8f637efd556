#include "delivery/vless/event.h"

#include <thread>

#include "delivery/vless/payload.h"
#include "storage/retry.h"

namespace skerro::delivery::vless {

using logger::Err;
using logger::Text;

void Event::ReceiveEvents(repository::Subscription& subscription) const {
    Monitor& monitor = manager_->Monitoring();
    if (subscription.Subscribed()) monitor.Subscribed(true);
    // Subscriptions made since the last message: one that breaks as soon as it stands is made
    // again with a growing wait, not at once.
    int sinceMessage = 0;
    while (true) {
        if (!subscription.Subscribed()) {
            subscribeAgain(subscription, sinceMessage);
            monitor.Subscribed(true);
            manager_->Reconcile();
        }
        Result<repository::Message> message = subscription.Receive();
        if (!message) {
            monitor.SubscriptionDown(message.error().message);
            logger_->Error("failed to receive event", Err(message.error()));
            continue;
        }
        sinceMessage = 0;
        Handle(message->payload);
    }
}

void Event::subscribeAgain(repository::Subscription& subscription, int& sinceMessage) const {
    for (int attempt = 1;; ++attempt) {
        if (sinceMessage > 0) std::this_thread::sleep_for(storage::RetryBackoff(sinceMessage));
        ++sinceMessage;
        Status subscribed = subscription.Subscribe();
        if (subscribed) {
            logger_->Info("subscribed to events again", logger::Integer("attempts", attempt));
            return;
        }
        manager_->Monitoring().SubscriptionDown(subscribed.error().message);
        if (attempt == 1) logger_->Error("failed to subscribe to events", Err(subscribed.error()));
    }
}

void Event::Handle(std::string_view payload) const {
    Monitor& monitor = manager_->Monitoring();
    const EventAction action = ClassifyPayload(payload);
    if (action.kind == EventAction::Kind::kUnknown) {
        monitor.EventStarted(Monitor::Event::kUnknown);
        logger_->Info("unknown event received", Text("payload", payload));
        monitor.EventDone();
        return;
    }
    const bool add = action.kind == EventAction::Kind::kAdd;

    // A key too short to hold a UUID names no user; the listener goes on with the next event.
    Result<std::string> uuid = manager_->Repo().VLess->GetUUIDByKey(action.key);
    if (!uuid) {
        monitor.EventStarted(Monitor::Event::kBadKey);
        logger_->Error(ChangeFailure(add), Err(uuid.error()));
        monitor.EventDone();
        return;
    }
    monitor.EventStarted(add ? Monitor::Event::kUp : Monitor::Event::kDown);
    act(add, *uuid);
    monitor.EventDone();
}

void Event::act(bool add, const std::string& uuid) const {
    // A place of the window per user with changes out, not per change: the changes that wait
    // behind a call that hangs take no place from other users.
    bool first = false;
    {
        std::lock_guard guard(outstandingLock_);
        first = ++outstanding_[uuid] == 1;
    }
    if (first) inFlight_.Enter();
    manager_->StartEventChange(add, uuid, [this, add, uuid](const Status& done) {
        if (!done) {
            logger_->Error(ChangeFailure(add), Text("uuid", uuid), Err(done.error()));
        } else if (add) {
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
