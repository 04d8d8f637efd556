#include "common/standard_descriptors.h"
#include "common/system_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace skerro {

Status OpenClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Every lower number is open by now, so the lowest free one, which open takes, is `fd`.
        if (::open("/dev/null", O_RDWR) == -1) {
            return Fail("cannot open /dev/null: " + SystemErrorText(errno));
        }
    }
    return {};
}

}  // namespace skerro
