#pragma once

#include <memory>

#include "delivery/vless/event.h"
#include "delivery/vless/manager.h"
#include "logger/logger.h"
#include "repository/interfaces.h"

namespace skerro::delivery::vless {

// The VLESS delivery: brings the proxy's inbound into step with the store at start, then keeps
// it in step through the event listener and the accounting loop.
class VLess {
public:
    VLess(std::shared_ptr<repository::Repository> repo, std::shared_ptr<logger::Logger> logger,
          std::shared_ptr<Manager> manager, std::shared_ptr<Event> event)
        : repo_(std::move(repo)),
          logger_(std::move(logger)),
          manager_(std::move(manager)),
          event_(std::move(event)) {}

    // Registers every stored user with the proxy, many calls in flight at once; subscribes to
    // the event channel; starts the event listener and the accounting loop on threads of their own,
    // which run until the process ends; and returns.
    void Start();

private:
    // Adds every stored user; false when the store could not be read.
    bool registerStoredUsers();

    std::shared_ptr<repository::Repository> repo_;
    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<Manager> manager_;
    std::shared_ptr<Event> event_;
};

}  // namespace skerro::delivery::vless
