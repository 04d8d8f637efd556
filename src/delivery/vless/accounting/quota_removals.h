#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "delivery/vless/changes/user_changes.h"
#include "delivery/vless/monitor.h"
#include "logger/logger.h"
#include "repository/active_users.h"

namespace skerro::delivery::vless {

// Removes the users whose daily quota is used up, each once its calls in flight have returned,
// so that a call that does not return holds up neither the charges nor the cycle. A user that an
// event removed since its counters were read is left alone. Safe for concurrent use.
class QuotaRemovals {
public:
    QuotaRemovals(std::shared_ptr<logger::Logger> logger,
                  std::shared_ptr<repository::ActiveUsers> users,
                  UserChanges& changes, Monitor& monitor)
        : logger_(std::move(logger)),
          users_(std::move(users)),
          changes_(changes),
          monitor_(monitor) {}

    void Remove(const std::string& uuid);
    // Waits until the removals asked for are done, at most `patience`: one queued behind a call
    // that hangs is left to happen when it returns.
    void WaitDone(std::chrono::nanoseconds patience);

private:
    void done();

    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::ActiveUsers> users_;
    UserChanges& changes_;
    Monitor& monitor_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t pending_ = 0;  // asked for and not done
};

}  // namespace skerro::delivery::vless
