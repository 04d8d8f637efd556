/*
 * Stamps a message with the local time and writes it to standard error through write itself, with
 * no stream buffer between.
 */
#include "config/dated_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace skerro::config {

std::string DatedLine(std::string_view message, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    // With a four-digit year the stamp is 20 characters, so it fits and the returned length equals
    // what was stored.
    int length =
        std::snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp, static_cast<std::size_t>(length));
    line += message;
    if (!line.ends_with('\n')) line += '\n';
    return line;
}

void WriteDatedLine(std::string_view message) {
    std::string line = DatedLine(message, std::time(nullptr));
    // One write may take only part of the line; the next starts after the bytes taken.
    for (std::size_t written = 0; written < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // nowhere left to report it
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace skerro::config
