#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string_view>

#include "logger/config.h"
#include "logger/encoder.h"
#include "logger/field.h"
#include "logger/level.h"
#include "logger/output.h"

namespace skerro::logger {

// A log message with the place of the log call. Made implicitly from the message text at the
// call site, so that call site is what `where` records.
struct Message {
    template <typename Text>
    requires std::is_convertible_v<const Text&, std::string_view> Message(
        const Text& message,  // NOLINT(google-explicit-constructor)
        std::source_location location = std::source_location::current())
        : text(message), where(location) {}

    std::string_view text;
    std::source_location where;
};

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
        : core_(std::move(core)), threshold_(&core_->threshold), options_(options) {}

    bool Enabled(LogLevel level) const {
        return static_cast<int>(level) >= threshold_->load(std::memory_order_relaxed);
    }

    // One call per level, each with the message and any number of fields. The fields are
    // built only when the entry is written. These calls are always inlined, so that the one
    // out-of-line function of the logger returns straight into the function that logs.
    template <std::same_as<Field>... Fields>
    [[gnu::always_inline]] void Debug(Message message, Fields... fields) const {
        logFields(LogLevel::kDebug, message, fields...);
    }
    template <std::same_as<Field>... Fields>
    [[gnu::always_inline]] void Info(Message message, Fields... fields) const {
        logFields(LogLevel::kInfo, message, fields...);
    }
    template <std::same_as<Field>... Fields>
    [[gnu::always_inline]] void Error(Message message, Fields... fields) const {
        logFields(LogLevel::kError, message, fields...);
    }
    // Writes the entry, then ends the process with status 1.
    template <std::same_as<Field>... Fields>
    [[gnu::always_inline, noreturn]] void Fatal(Message message, Fields... fields) const {
        logFields(LogLevel::kFatal, message, fields...);
        exitAfterFatal();
    }
    // Any level, with the fields in a list.
    [[gnu::always_inline]] void Log(LogLevel level, Message message,
                                    std::span<const Field> fields = {}) const {
        if (Enabled(level)) write(level, message, fields);
        keepCallerFrame();
    }

    // A copy that shares everything but leaves `extra` more frames out of stack traces: for a
    // log call made on behalf of a caller further up, which names its own location.
    Logger WithCallerSkip(int extra) const;

private:
    template <typename... Fields>
    [[gnu::always_inline]] void logFields(LogLevel level, const Message& message,
                                          Fields... fields) const {
        if (Enabled(level)) write(level, message, std::array<Field, sizeof...(Fields)>{fields...});
        keepCallerFrame();
    }
    // Code after the call to write keeps the compiler from making it a jump that would take the
    // logging function's frame off the stack before the trace is captured.
    [[gnu::always_inline]] static void keepCallerFrame() { __asm__ __volatile__(""); }
    // Finds the logging function's frame by its own return address.
    [[gnu::noinline]] void write(LogLevel level, Message message,
                                 std::span<const Field> fields) const;
    [[noreturn]] static void exitAfterFatal();
    void reportWriteError(const timespec& when, int error) const;

    std::shared_ptr<Core> core_;
    const std::atomic<int>* threshold_;  // inside core_; held directly for the level test
    Options options_;
};

// The process logger for `config`, writing to standard output with failures of a write reported
// on standard error.
std::shared_ptr<Logger> NewLogger(const Config& config);

// The same over other outputs, for tests.
std::shared_ptr<Logger> NewLogger(const Config& config, std::shared_ptr<Output> output,
                                  std::shared_ptr<Output> errorOutput);

}  // namespace skerro::logger
