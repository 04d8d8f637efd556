#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace skerro::journal {

// Files that the journal cannot read are kept beside it for a person to look at, under the first
// free name of `path` + ".unreadable", ".unreadable.1", ".unreadable.2", ...

// Renames the file at `path` to that name, which it returns.
[[nodiscard]] Result<std::string> MoveAside(const std::string& path);
// Writes `bytes`, synced, to a new file of that name, which it returns.
[[nodiscard]] Result<std::string> CopyAside(const std::string& path, std::string_view bytes);

}  // namespace skerro::journal
