/*
 * Hands out subscriptions to one fixed store channel, each a thin wrapper that owns its
 * storage::PubSub and forwards calls to it, so waiting, subscribing again and interrupting behave
 * as that object does.
 */
#include "repository/event_repository.h"

#include "repository/store_keys.h"

namespace skerro::repository {
namespace {

class EventSubscription final : public Subscription {
public:
    explicit EventSubscription(std::unique_ptr<storage::PubSub> pubsub)
        : pubsub_(std::move(pubsub)) {}

    Result<Message> Receive() override {
        // A failed receive returns here with its error, before any message is built.
        SKERRO_ASSIGN_OR_RETURN(storage::PubSubMessage message, pubsub_->Receive());
        return Message{std::move(message.channel), std::move(message.payload)};
    }

    Status Subscribe() override { return pubsub_->Subscribe(); }

    bool Subscribed() const override { return pubsub_->Subscribed(); }

    void Interrupt() override { pubsub_->Interrupt(); }

private:
    std::unique_ptr<storage::PubSub> pubsub_;
};

}  // namespace

std::unique_ptr<Subscription> EventRepository::SubscribeEvents() {
    return std::make_unique<EventSubscription>(
        client_->Subscribe(std::string(keys::kEventChannel)));
}

}  // namespace skerro::repository
