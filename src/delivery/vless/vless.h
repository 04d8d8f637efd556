#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/vless/event.h"
#include "delivery/vless/manager.h"
#include "delivery/vless/monitor.h"
#include "logger/logger.h"
#include "repository/interfaces.h"

namespace skerro::delivery::vless {

// The VLESS delivery: brings the proxy's inbound into step with the store at start, then keeps
// it in step through the event listener, on a thread of its own, and the accounting loop.
class VLess {
public:
    VLess(std::shared_ptr<repository::Repository> repo, std::shared_ptr<logger::Logger> logger,
          std::shared_ptr<Manager> manager, std::shared_ptr<Event> event,
          std::shared_ptr<Monitor> monitor)
        : repo_(std::move(repo)),
          logger_(std::move(logger)),
          manager_(std::move(manager)),
          event_(std::move(event)),
          monitor_(monitor != nullptr ? std::move(monitor) : std::make_shared<Monitor>()) {}
    // Ends the event listener.
    ~VLess();
    VLess(const VLess&) = delete;
    VLess& operator=(const VLess&) = delete;

    // Registers every stored user with the proxy, many calls in flight at once; subscribes to
    // the event channel; starts the event listener and the accounting loop; and returns.
    void Start();

private:
    // Adds every stored user; false when the store could not be read.
    bool registerStoredUsers();
    // Names the users whose adds were passed over at start, their calls out.
    void logPassedOver(const std::vector<std::string>& uuids);

    std::shared_ptr<repository::Repository> repo_;
    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<Manager> manager_;
    std::shared_ptr<Event> event_;
    std::shared_ptr<Monitor> monitor_;
    std::shared_ptr<repository::Subscription> subscription_;
    std::jthread listener_;  // last: it uses the subscription
};

}  // namespace skerro::delivery::vless
