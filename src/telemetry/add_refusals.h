#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "delivery/vless/monitor.h"

namespace skerro::telemetry {

// Tells a proxy that refuses every add (an inbound tag it does not know, an inbound that takes no
// VLESS users), which serves nobody, from one that refuses some users' adds (a stored key that
// makes no valid id). The first holds once the proxy has refused, in a row, as many adds as there
// are active users (at least 1, at most kRefusalsInARow), each for another reason than holding the
// user already; the next add it takes, or refuses as it holds the user, ends it. Adds that found
// no proxy do not count: a lost connection is told on its own. Safe for use from any thread; an
// add taken while none is refused costs an atomic load.
class AddRefusals {
public:
    using CallResult = delivery::vless::Monitor::CallResult;
    // Told, under the tally's lock so that changes arrive in order, the reason while every add
    // is refused, and nullopt once that has ended.
    using Changed = std::function<void(std::optional<std::string> reason)>;

    static constexpr std::size_t kRefusalsInARow = 16;

    explicit AddRefusals(Changed changed) : changed_(std::move(changed)) {}

    // One add's outcome, with its error when it failed, while `activeUsers` are active.
    void Saw(CallResult result, const Error* error, std::size_t activeUsers);

private:
    Changed changed_;
    std::mutex lock_;
    std::atomic<std::size_t> inARow_ = 0;  // written under lock_
    bool refusingEvery_ = false;           // under lock_
};

}  // namespace skerro::telemetry
