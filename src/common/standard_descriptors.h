#pragma once

#include "common/error.h"

namespace skerro {

// Opens /dev/null onto each of standard input, output and error that the process was started
// without (`program >&-`, or a supervisor that closes them), so that the next file the process
// opens cannot take the number and receive what is meant for the log: a closed output then
// swallows the lines as a broken one loses them. Call first thing in main, before anything opens
// a file. Fails, with the system's reason, when /dev/null cannot be opened.
[[nodiscard]] Status OpenClosedStandardDescriptors();

}  // namespace skerro
