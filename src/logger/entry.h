#pragma once

#include <ctime>
#include <span>
#include <string_view>

#include "logger/field.h"
#include "logger/level.h"

namespace skerro::logger {

// Where a log call was made.
struct Caller {
    std::string_view file;
    unsigned line = 0;
};

// One log entry as the encoders see it; it lives for the duration of the log call.
struct Entry {
    LogLevel level = LogLevel::kInfo;
    timespec time{};
    std::string_view message;
    const Caller* caller = nullptr;  // present only with caller annotation
    std::string_view stack;          // empty unless a stack trace applies
    std::span<const Field> fields;
};

}  // namespace skerro::logger
