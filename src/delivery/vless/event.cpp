#include "delivery/vless/event.h"

#include "delivery/vless/payload.h"

namespace skerro::delivery::vless {

using logger::Err;
using logger::Text;

void Event::ReceiveEvents(repository::Subscription& subscription) const {
    while (true) {
        Result<repository::Message> message = subscription.Receive();
        if (!message) logger_->Fatal("failed to receive event", Err(message.error()));
        Handle(message->payload);
    }
}

void Event::Handle(std::string_view payload) const {
    const EventAction action = ClassifyPayload(payload);
    if (action.kind == EventAction::Kind::kUnknown) {
        logger_->Info("unknown event received", Text("payload", payload));
        return;
    }
    const bool add = action.kind == EventAction::Kind::kAdd;
    const char* failure = add ? "failed to add user" : "failed to remove user";

    // A key too short to hold a UUID names no user; the listener goes on with the next event.
    Result<std::string> uuid = manager_->Repo().VLess->GetUUIDByKey(action.key);
    if (!uuid) {
        logger_->Error(failure, Err(uuid.error()));
        return;
    }
    Status done = add ? manager_->AddUser(*uuid) : manager_->RemoveUser(*uuid);
    if (!done) {
        logger_->Error(failure, Text("uuid", *uuid), Err(done.error()));
    } else if (add) {
        logger_->Debug("created user successfully", Text("uuid", *uuid));
    } else {
        logger_->Debug("removed user successfully", Text("uuid", *uuid));
    }
}

}  // namespace skerro::delivery::vless
