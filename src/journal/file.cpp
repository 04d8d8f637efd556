/*
 * Wraps a file descriptor and the system calls made on it, turning failures into errors that name
 * the operation and the path. A File comes from Open or CreateNew and owns its descriptor until it
 * is moved from or destroyed. Reads and writes pass explicit offsets, so they do not depend on the
 * file position.
 */
#include "journal/file.h"
#include "common/system_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace skerro::journal {

Error SystemError(std::string_view operation, std::string_view path, int error) {
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += SystemErrorText(error);
    return Error(std::move(text));
}

Result<File> File::Open(std::string path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return std::unexpected(SystemError("open", path, errno));
    return File(fd, std::move(path));
}

Result<std::optional<File>> File::CreateNew(std::string path) {
    // O_EXCL makes the kernel create the file or fail with EEXIST in one step, so two callers
    // cannot both create the same name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) return File(fd, std::move(path));
    if (errno == EEXIST) return std::nullopt;
    return std::unexpected(SystemError("open", path, errno));
}

// The source is left with -1, which its destructor skips; otherwise the descriptor would be closed
// twice.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    // Without this check, a self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Status File::ExpectRegular() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return std::unexpected(SystemError("stat", path_, errno));
    if (!S_ISREG(status.st_mode)) return Fail("open " + path_ + ": not a regular file");
    return {};
}

// The flock lock belongs to the open file and goes when it is closed, so this File must live as
// long as the lock is needed.
Status File::LockExclusive() const {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Fail("lock " + path_ + ": in use by another process");
        if (errno != EINTR) return std::unexpected(SystemError("lock", path_, errno));
    }
    return {};
}

Result<std::string> File::ReadAll() const {
    std::string bytes;
    char buffer[65536];
    while (true) {
        // The bytes gathered so far give the next offset: after one full buffer, reading goes on
        // at 65536. A short read is therefore no special case.
        const ssize_t n = ::pread(fd_, buffer, sizeof(buffer), static_cast<off_t>(bytes.size()));
        if (n == 0) return bytes;
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            return std::unexpected(SystemError("read", path_, errno));
        }
    }
}

Status File::WriteAt(std::string_view bytes, off_t offset) const {
    // Each pass drops what the kernel took: if 4 of 10 bytes at offset 100 are written, the next
    // pass writes 6 at 104.
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SystemError("write", path_, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

Status File::Truncate(off_t size) const {
    while (::ftruncate(fd_, size) != 0) {
        if (errno != EINTR) return std::unexpected(SystemError("truncate", path_, errno));
    }
    return {};
}

Status File::SyncData() const {
    if (::fdatasync(fd_) != 0) return std::unexpected(SystemError("sync", path_, errno));
    return {};
}

Status File::RenameTo(std::string path) {
    if (::rename(path_.c_str(), path.c_str()) != 0) {
        return std::unexpected(SystemError("rename " + path_ + " to", path, errno));
    }
    // Changed only after the rename succeeds, so Path() and later errors keep naming the file
    // where it is.
    path_ = std::move(path);
    return {};
}

Status SyncDirectoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has no parent path; its directory is the current one.
    const std::string directory = parent.empty() ? std::string(".") : parent.string();
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SystemError("open", directory, errno));
    // fsync, since fdatasync promises nothing for a directory's entries.
    const int synced = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (synced != 0) return std::unexpected(SystemError("sync", directory, error));
    return {};
}

}  // namespace skerro::journal
