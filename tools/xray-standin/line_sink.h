#pragma once

#include <functional>
#include <string>

namespace skerro::standin {

// Takes one log line (without its line end). An empty sink drops the lines.
using LineSink = std::function<void(const std::string& line)>;

// Writes `line` and a line end to the file descriptor with one write(2), so that lines from
// several threads never mix and nothing waits in a buffer.
void WriteLine(int fd, const std::string& line);

// A sink that writes to standard output.
LineSink StandardOutputSink();

}  // namespace skerro::standin
