#pragma once

#include <memory>
#include <string>

#include "logger/encoder.h"
#include "logger/level.h"

namespace skerro::logger {

// Settings of the process logger.
struct Config {
    std::string Encode;  // "console" (any case) for console lines, anything else for JSON
    std::string Level;   // lowest level written; unknown names mean debug
    bool Debug = false;  // debug preset without annotations, or standard preset with them

    // The encoder for Encode and Debug.
    std::shared_ptr<const Encoder> getEncoder() const;
    // The threshold for Level: exact names, then lower-cased ones; the empty text means info.
    LogLevel getLoggerLevel() const;
};

}  // namespace skerro::logger
