#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string_view>

#include "logger/config.h"
#include "logger/encoder.h"
#include "logger/field.h"
#include "logger/level.h"
#include "logger/output.h"

namespace skerro::logger {

using Fields = std::initializer_list<Field>;
using Location = std::source_location;

// What a logger and the copies derived from it share: one encoder, one threshold, and the two
// outputs, each behind its own lock.
struct Core {
    std::shared_ptr<const Encoder> encoder;
    std::atomic<int> threshold;
    std::mutex outputLock;
    std::shared_ptr<Output> output;
    std::mutex errorLock;
    std::shared_ptr<Output> errorOutput;
};

// The structured process logger. Safe for use from any thread; every entry is written whole,
// with one write, before the call returns. A call below the threshold returns after a single
// comparison, before the clock is read or anything is formatted.
class Logger {
public:
    // Levels at or above which entries carry a stack trace; kNever means none do.
    static constexpr int kNever = static_cast<int>(LogLevel::kFatal) + 1;

    struct Options {
        bool annotateCaller = false;  // add the caller's file and line to every entry
        int stackLevel = kNever;      // entries at or above this level carry a stack trace
        int callerSkip = 0;           // frames above the call to leave out of stack traces
    };

    Logger(std::shared_ptr<Core> core, Options options)
        : core_(std::move(core)), options_(options) {}

    bool Enabled(LogLevel level) const {
        return static_cast<int>(level) >= core_->threshold.load(std::memory_order_relaxed);
    }

    void Debug(std::string_view message, Fields fields = {},
               Location where = Location::current()) const {
        if (Enabled(LogLevel::kDebug)) write(LogLevel::kDebug, message, fields, where);
    }
    void Info(std::string_view message, Fields fields = {},
              Location where = Location::current()) const {
        if (Enabled(LogLevel::kInfo)) write(LogLevel::kInfo, message, fields, where);
    }
    void Error(std::string_view message, Fields fields = {},
               Location where = Location::current()) const {
        if (Enabled(LogLevel::kError)) write(LogLevel::kError, message, fields, where);
    }
    // Writes the entry, then ends the process with status 1.
    [[noreturn]] void Fatal(std::string_view message, Fields fields = {},
                            Location where = Location::current()) const;

    // A copy that shares everything but leaves `extra` more frames out of stack traces: for a
    // log call made on behalf of a caller further up, which names its own location.
    Logger WithCallerSkip(int extra) const;

private:
    void write(LogLevel level, std::string_view message, Fields fields, Location where) const;
    void reportWriteError(const timespec& when, int error) const;

    std::shared_ptr<Core> core_;
    Options options_;
};

// The process logger for `config`, writing to standard output with failures of a write reported
// on standard error.
std::shared_ptr<Logger> NewLogger(const Config& config);

// The same over other outputs, for tests.
std::shared_ptr<Logger> NewLogger(const Config& config, std::shared_ptr<Output> output,
                                  std::shared_ptr<Output> errorOutput);

}  // namespace skerro::logger
