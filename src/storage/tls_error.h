#pragma once

#include <string>

namespace skerro::storage {

// The reason of the earliest error in OpenSSL's queue of this thread ("wrong version number",
// "No such file or directory"), which is usually the cause of the others; empties the queue.
std::string TakeOpenSslReason();

}  // namespace skerro::storage
