/*
 * Writes log lines straight to a file descriptor, the line end joined on first so that one write
 * can carry both.
 */
#include "tools/xray-standin/line_sink.h"

#include <unistd.h>

#include <cerrno>

namespace skerro::standin {

void WriteLine(int fd, const std::string& line) {
    std::string text = line + "\n";
    const char* at = text.data();
    std::size_t left = text.size();
    // A pipe may take a long line in parts.
    while (left > 0) {
        ssize_t written = ::write(fd, at, left);
        if (written < 0 && errno == EINTR) continue;
        // Any other failure drops the rest of the line, and the caller is not told.
        if (written <= 0) return;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
}

LineSink StandardOutputSink() {
    return [](const std::string& line) { WriteLine(STDOUT_FILENO, line); };
}

}  // namespace skerro::standin
