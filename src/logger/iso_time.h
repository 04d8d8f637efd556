#pragma once

#include <ctime>
#include <string>

namespace skerro::logger {

// Appends `when` as ISO 8601 local time with milliseconds and zone:
// "2024-03-05T14:07:09.042Z", or "...042+0100" where the local offset is not zero.
void AppendIsoTime(std::string& out, const timespec& when);

}  // namespace skerro::logger
