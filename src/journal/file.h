#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerro::journal {

// The error of a failed system call `operation` on `path`: "open /x/y: Permission denied".
Error SystemError(std::string_view operation, std::string_view path, int error);

// An open file, closed when dropped. Errors name the operation and the file's path.
class File {
public:
    // Opens `path` with `flags` (O_CLOEXEC added); a file it creates gets mode 0600.
    [[nodiscard]] static Result<File> Open(std::string path, int flags);
    // Creates `path` for writing, with mode 0600; nothing when a file of that name exists.
    [[nodiscard]] static Result<std::optional<File>> CreateNew(std::string path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    const std::string& Path() const { return path_; }

    // Fails unless the file is a regular one: a device or a pipe never ends when read.
    [[nodiscard]] Status ExpectRegular() const;
    // Takes the lock that keeps a second process off this file; fails at once if one holds it.
    [[nodiscard]] Status LockExclusive() const;
    [[nodiscard]] Result<std::string> ReadAll() const;
    // Writes all of `bytes` at `offset`, in one write(2) unless the kernel takes fewer.
    [[nodiscard]] Status WriteAt(std::string_view bytes, off_t offset) const;
    [[nodiscard]] Status Truncate(off_t size) const;
    // Makes what was written durable (fdatasync).
    [[nodiscard]] Status SyncData() const;
    // Renames the file to `path`, replacing what was there.
    [[nodiscard]] Status RenameTo(std::string path);

private:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::string path_;
};

// Makes durable the creation, renaming or removal of entries in the directory holding `path`.
[[nodiscard]] Status SyncDirectoryOf(const std::string& path);

}  // namespace skerro::journal
