#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace skerro::testing {

// Sends one command to the server at 127.0.0.1:`port` (after AUTH with `password` when it is not
// empty) on a connection of its own, in RESP2, and returns the reply rendered as `redis-cli --raw`
// renders it, without its last line end: a string or a number as it is, nothing for nil, an
// error's text followed by a line end, and an array's elements one per line. In the test process,
// without starting a program. Throws std::runtime_error when the server cannot be reached, does
// not answer within `wait`, or refuses the password.
std::string RespCall(int port, const std::string& password, const std::vector<std::string>& args,
                     std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace skerro::testing
