#include "logger/output.h"

#include <unistd.h>

#include <cerrno>

namespace skerro::logger {
namespace {

class FdOutput final : public Output {
public:
    explicit FdOutput(int fd) : fd_(fd) {}

    int Write(std::string_view line) override {
        // One write carries the line; the loop only finishes a write that a signal or a full
        // pipe cut short.
        while (!line.empty()) {
            ssize_t written = ::write(fd_, line.data(), line.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            line.remove_prefix(static_cast<std::size_t>(written));
        }
        return 0;
    }

    void Sync() override { ::fsync(fd_); }

private:
    int fd_;
};

}  // namespace

std::shared_ptr<Output> NewFdOutput(int fd) { return std::make_shared<FdOutput>(fd); }

}  // namespace skerro::logger
