#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace skerro::config {

// "2024/03/05 14:07:09 message\n": the local date and time of `when`, then the message, with a
// line feed added when the message lacks one. Configuration failures are reported this way,
// since the process logger does not exist yet.
std::string DatedLine(std::string_view message, std::time_t when);

// Writes DatedLine(message, now) to standard error.
void WriteDatedLine(std::string_view message);

}  // namespace skerro::config
