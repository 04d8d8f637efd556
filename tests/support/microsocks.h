#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace skerro::testing {

// A real SOCKS5 proxy (microsocks, no authentication) on a free loopback port, killed by its own
// PID when this goes.
class Microsocks {
public:
    // Starts the proxy and waits until it accepts connections; throws when it cannot.
    Microsocks();
    int Port() const { return port_; }
    std::string Address() const;  // "127.0.0.1:port"

private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace skerro::testing
