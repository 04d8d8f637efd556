#include "delivery/vless/event.h"

#include "delivery/vless/payload.h"

namespace skerro::delivery::vless {

using logger::Err;
using logger::Text;

namespace {

const char* failureOf(bool add) { return add ? "failed to add user" : "failed to remove user"; }

}  // namespace

void Event::ReceiveEvents(repository::Subscription& subscription) const {
    Monitor& monitor = manager_->Monitoring();
    monitor.Subscribed(subscription.Subscribed());
    while (true) {
        Result<repository::Message> message = subscription.Receive();
        monitor.Subscribed(message.has_value());
        if (!message) {
            // The process ends: what the accounting read and the store has not taken is kept.
            manager_->Abandon();
            logger_->Fatal("failed to receive event", Err(message.error()));
        }
        Handle(message->payload);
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
        logger_->Error(failureOf(add), Err(uuid.error()));
        monitor.EventDone();
        return;
    }
    monitor.EventStarted(add ? Monitor::Event::kUp : Monitor::Event::kDown);
    act(add, *uuid);
    monitor.EventDone();
}

void Event::act(bool add, const std::string& uuid) const {
    Status done = add ? manager_->AddUser(uuid) : manager_->RemoveUser(uuid);
    if (!done) {
        logger_->Error(failureOf(add), Text("uuid", uuid), Err(done.error()));
    } else if (add) {
        logger_->Debug("created user successfully", Text("uuid", uuid));
    } else {
        logger_->Debug("removed user successfully", Text("uuid", uuid));
    }
}

}  // namespace skerro::delivery::vless
