#pragma once

#include <string>

namespace skerro::logger {

// The call stack of the calling thread, from the caller of the logger outward, with `skip` more
// frames left out: each frame as its function, a line feed, a tab, "file:line"; frames joined by
// line feeds.
std::string CaptureStack(int skip);

}  // namespace skerro::logger
