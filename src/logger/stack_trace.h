#pragma once

#include <string>

#include "logger/entry.h"

namespace skerro::logger {

// The call stack of the calling thread, from the caller of the logger outward, with `skip` more
// frames left out: each frame as its function, a line feed, a tab, "file:line"; frames joined by
// line feeds. The first frame takes its position from `caller`, which is exact where the debug
// information of an inlined log call is not.
std::string CaptureStack(int skip, const Caller& caller);

}  // namespace skerro::logger
