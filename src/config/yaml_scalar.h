#pragma once

#include <string>

#include "config/value.h"

namespace skerro::config {

// Types a plain (unquoted, untagged) YAML scalar by the YAML 1.2 core schema: null, boolean,
// integer (decimal, 0o octal, 0x hexadecimal; one beyond 64 bits keeps its decimal digits), float
// (with .inf and .nan), or else text.
Value ResolvePlainScalar(const std::string& text);

}  // namespace skerro::config
