/*
 * Turns the textual settings into what a logger is built from: an encoder and the lowest rank that
 * gets written. An unrecognised setting is not reported but falls back, to JSON for the encoding
 * and to debug for the level.
 */
#include "logger/config.h"

#include <array>
#include <optional>
#include <string_view>

namespace skerro::logger {
namespace {

std::optional<LogLevel> levelNamed(std::string_view name) {
    struct Named {
        std::string_view lower;
        std::string_view upper;
        LogLevel level;
    };
    static constexpr std::array<Named, 7> kNames = {{
        {"debug", "DEBUG", LogLevel::kDebug},
        {"info", "INFO", LogLevel::kInfo},
        {"warn", "WARN", LogLevel::kWarn},
        {"error", "ERROR", LogLevel::kError},
        {"dpanic", "DPANIC", LogLevel::kDPanic},
        {"panic", "PANIC", LogLevel::kPanic},
        {"fatal", "FATAL", LogLevel::kFatal},
    }};
    // Empty text counts as a match, so it never reaches the debug fallback for unknown names.
    if (name.empty()) return LogLevel::kInfo;
    for (const Named& named : kNames) {
        if (name == named.lower || name == named.upper) return named.level;
    }
    return std::nullopt;
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::shared_ptr<const Encoder> Config::getEncoder() const {
    EncoderConfig preset = EncoderConfig::Preset(Debug);
    if (lowerCase(Encode) == "console") return NewConsoleEncoder(preset);
    return NewJsonEncoder(preset);
}

LogLevel Config::getLoggerLevel() const {
    if (auto level = levelNamed(Level)) return *level;
    // Only mixed case gets this far: "Warn" equals neither spelling in the table, becomes "warn"
    // and gives kWarn.
    if (auto level = levelNamed(lowerCase(Level))) return *level;
    return LogLevel::kDebug;
}

}  // namespace skerro::logger
