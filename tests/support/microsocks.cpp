/*
 * Starts microsocks on a port found free just before, and tries again on a new port if the proxy
 * doesn't come up.
 */
#include "tests/support/microsocks.h"

#include <chrono>
#include <stdexcept>

#include "tests/support/free_port.h"

namespace skerro::testing {
namespace {

constexpr const char* kProxy = "/usr/bin/microsocks";
constexpr int kStartTries = 3;  // another process may take the free port first

}  // namespace

Microsocks::Microsocks() {
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        port_ = FreePort();
        process_ = std::make_unique<ChildProcess>(
            ChildProcess::Options{.argv = {kProxy, "-i", "127.0.0.1", "-p", std::to_string(port_)},
                                  .environment = EnvironmentWith({})});
        // An open port alone proves little, since another process may have taken it; the proxy
        // must also still be running, which the zero wait checks without blocking.
        if (WaitForPort(port_) && !process_->WaitForExit(std::chrono::milliseconds(0))) return;
        process_.reset();
    }
    throw std::runtime_error("microsocks did not start");
}

std::string Microsocks::Address() const { return LoopbackAddress(port_); }

}  // namespace skerro::testing
