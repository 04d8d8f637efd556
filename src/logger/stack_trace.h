#pragma once

#include <string>

#include "logger/entry.h"

namespace skerro::logger {

// The call stack of the calling thread from the frame that `callSite` returns into outward, with
// `skip` more frames left out: each frame as its function, a line feed, a tab, "file:line";
// frames joined by line feeds. `callSite` is the return address of the logger's outermost
// out-of-line function, which is a point in the function that made the log call however much of
// the logger was inlined. The first frame takes its position from `caller`, which is exact
// where the debug information of an inlined log call is not, and is shown even where nothing
// else of that frame is known: its function is then "undefined". Other frames that are known
// neither by function nor by source are left out. Safe for concurrent use.
std::string CaptureStack(const void* callSite, int skip, const Caller& caller);

}  // namespace skerro::logger
