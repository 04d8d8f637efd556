#pragma once

#include <string_view>

#include "common/error.h"
#include "storage/socket.h"

namespace skerro::storage {

// Opens the connections of the store client. Safe for concurrent use; a dial is never cancelled
// and has no deadline beyond the operating system's own.
class Dialer {
public:
    virtual ~Dialer() = default;
    // A connection on `network` ("tcp" or "unix") to `address`.
    [[nodiscard]] virtual Result<Socket> Dial(std::string_view network,
                                              std::string_view address) const = 0;
};

}  // namespace skerro::storage
