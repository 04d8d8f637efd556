#pragma once

#include <string>

namespace skerro {

// The system's text for the error number `error` ("Connection refused"), safe from any thread.
std::string SystemErrorText(int error);

}  // namespace skerro
