/*
 * Gives the daemon its event subscriptions from a shared storage client, which the repository
 * keeps alive for as long as it exists.
 */
#pragma once

#include <memory>

#include "repository/interfaces.h"
#include "storage/client.h"

namespace skerro::repository {

// The event channel "proxy_events".
class EventRepository final : public Events {
public:
    explicit EventRepository(std::shared_ptr<storage::Client> client)
        : client_(std::move(client)) {}

    std::unique_ptr<Subscription> SubscribeEvents() override;

private:
    std::shared_ptr<storage::Client> client_;
};

}  // namespace skerro::repository
