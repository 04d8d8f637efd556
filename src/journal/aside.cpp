/*
 * Finds a free name by counting up from 0, and leaves the test for a taken name to the same system
 * call that renames or creates, so nothing can slip in between.
 */
#include "journal/aside.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "journal/file.h"

namespace skerro::journal {
namespace {

// For "/x/j", number 0 gives "/x/j.unreadable" and 2 gives "/x/j.unreadable.2".
std::string asideName(const std::string& path, unsigned number) {
    std::string name = path + ".unreadable";
    if (number > 0) name += "." + std::to_string(number);
    return name;
}

}  // namespace

Result<std::string> MoveAside(const std::string& path) {
    for (unsigned number = 0;; ++number) {
        std::string name = asideName(path, number);
        // RENAME_NOREPLACE: an earlier file kept aside is never overwritten, even in a race.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            return name;
        }
        // Only a taken name moves the search on; other errors end it.
        if (errno != EEXIST)
            return std::unexpected(SystemError("rename " + path + " to", name, errno));
    }
}

Result<std::string> CopyAside(const std::string& path, std::string_view bytes) {
    for (unsigned number = 0;; ++number) {
        SKERRO_ASSIGN_OR_RETURN(std::optional<File> file, File::CreateNew(asideName(path, number)));
        // An empty optional means the name is taken; real failures have already returned.
        if (!file) continue;
        SKERRO_TRY(file->WriteAt(bytes, 0));
        SKERRO_TRY(file->SyncData());
        return file->Path();
    }
}

}  // namespace skerro::journal
