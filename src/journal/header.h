#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skerro::journal {

// The version of the format this program writes and reads.
inline constexpr unsigned kVersion = 1;
// The first line of every journal, readable by eye: the format's name and its version.
inline constexpr std::string_view kHeader = "skerro usage journal 1\n";

// Why `file` (its whole content) cannot be read as a journal of this format: another format, or
// a newer version of this one. Nothing when it begins with kHeader, or when it is a beginning of
// kHeader (empty, or cut short while the journal was being created).
std::optional<std::string> ForeignFormat(std::string_view file);

}  // namespace skerro::journal
