#pragma once

#include "config/config.h"
#include "logger/logger.h"

namespace skerro::config {

// Logs at info level, as "settings in force", what the daemon runs with: the file read (or none),
// the endpoints (the store as dialled: "localhost:6379" for an empty one), the cycle, the
// journal, how counters are read and the node, the metrics address.
// Never a password: credentials written into an address (redis://user:secret@host) read "(hidden)".
void LogSettingsInForce(const Config& config, const logger::Logger& log);

}  // namespace skerro::config
