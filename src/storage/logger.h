#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "logger/logger.h"

namespace skerro::storage {

// One argument of a relayed message, in its plain text form: a text unchanged, an error as its
// message, a number in decimal, an absent value as "<nil>".
class PrintArg {
public:
    PrintArg(std::string_view text) : text_(text) {}
    PrintArg(const std::string& text) : text_(text) {}
    PrintArg(const char* text) : text_(text == nullptr ? "<nil>" : text) {}
    PrintArg(std::nullptr_t) : text_("<nil>") {}
    PrintArg(const Error& error) : text_(error.message) {}
    PrintArg(bool value) : text_(value ? "true" : "false") {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) PrintArg(T value)
        : owned_(std::to_string(value)), text_(owned_) {}
    PrintArg(double value);

    PrintArg(const PrintArg&) = delete;
    PrintArg& operator=(const PrintArg&) = delete;

    std::string_view Text() const { return text_; }

private:
    std::string owned_;
    std::string_view text_;
};

// A format text together with the place that wrote it.
struct FormatText {
    std::string_view text;
    std::source_location where;

    FormatText(const char* format, std::source_location at = std::source_location::current())
        : text(format), where(at) {}
    FormatText(std::string_view format, std::source_location at = std::source_location::current())
        : text(format), where(at) {}
};

// Relays the store client's own diagnostics into the process log: Printf's at info level
// without fields, Log's at their own level.
class Logger {
public:
    explicit Logger(std::shared_ptr<logger::Logger> logger) : logger_(std::move(logger)) {}

    // Logs the format text as it is, unfilled, followed by the arguments in brackets:
    // Printf("redis: discarding bad PubSub connection: %s", error) logs
    // "redis: discarding bad PubSub connection: %s[EOF]". Nothing is built when info entries
    // are not written.
    template <typename... Args>
    [[gnu::noinline]] void Printf(FormatText format, const Args&... args) const {
        if (logger_ == nullptr || !logger_->Enabled(logger::LogLevel::kInfo)) return;
        const std::array<PrintArg, sizeof...(Args)> list{PrintArg(args)...};
        print(format, list);
    }

    // Logs an event of the client's own, such as a master found at a new address, at `level`
    // with fields; nothing without a process logger.
    [[gnu::always_inline]] void Log(logger::LogLevel level, logger::Message message,
                                    std::span<const logger::Field> fields) const {
        if (logger_ != nullptr) logger_->Log(level, message, fields);
    }

    // The message Printf logs.
    static std::string Message(std::string_view format, std::span<const PrintArg> args);

private:
    [[gnu::noinline]] void print(const FormatText& format, std::span<const PrintArg> args) const;

    std::shared_ptr<logger::Logger> logger_;
};

}  // namespace skerro::storage
