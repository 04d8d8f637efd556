#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>

namespace skerro::testing {

// A loopback TCP port that nothing listens on right now.
int FreePort();

// Waits until a TCP connection to 127.0.0.1:port succeeds; false after `timeout`.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// "127.0.0.1:port".
std::string LoopbackAddress(int port);

// 127.0.0.1:port as a socket address.
sockaddr_in LoopbackSocketAddress(int port);

}  // namespace skerro::testing
