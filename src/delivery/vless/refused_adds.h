#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace skerro::delivery::vless {

// The adds of many users that the proxy refused for another reason than holding the user already
// (an inbound tag it does not know, an id it does not take): those leave users without service.
// Adds that found no proxy are not counted; the lost connection is told on its own. Safe for use
// from several threads.
class RefusedAdds {
public:
    // Takes one add's failure.
    void Note(const Error& error);
    // How many adds were refused so far, and the first refusal; nullopt when none was.
    struct Summary {
        std::size_t users = 0;
        Error first;
    };
    std::optional<Summary> Refused() const;

private:
    mutable std::mutex lock_;
    std::optional<Summary> refused_;  // under lock_
};

}  // namespace skerro::delivery::vless
