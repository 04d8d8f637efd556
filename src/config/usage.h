#pragma once

#include <string>

namespace skerro::config {

// What `skerro --help` prints: how the daemon is run and configured, and every setting with the
// environment variable that reaches it and its built-in default.
std::string Usage();

}  // namespace skerro::config
