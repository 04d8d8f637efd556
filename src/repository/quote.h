#pragma once

#include <string>
#include <string_view>

namespace skerro::repository {

// `text` in double quotes for an error message, with quotes, backslashes and bytes outside
// printable ASCII escaped, so that stored data cannot break a log line.
std::string Quote(std::string_view text);

}  // namespace skerro::repository
