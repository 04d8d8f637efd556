#pragma once

#include <span>
#include <string>
#include <string_view>

namespace skerro::storage {

// Appends one command as the server reads it: an array of bulk strings, one per argument.
void AppendCommand(std::string& out, std::span<const std::string_view> args);

}  // namespace skerro::storage
