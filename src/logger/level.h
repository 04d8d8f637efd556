#pragma once

#include <cstdint>
#include <string_view>

namespace skerro::logger {

// Severity ranks; an entry is written when its rank is at least the threshold.
enum class LogLevel : std::int8_t {
    kDebug = -1,
    kInfo = 0,
    kWarn = 1,
    kError = 2,
    kDPanic = 3,
    kPanic = 4,
    kFatal = 5,
};

inline constexpr int kLevelCount = 7;

// Position of a level in tables indexed from debug up.
constexpr int LevelIndex(LogLevel level) { return static_cast<int>(level) + 1; }

// "DEBUG", "INFO", ... "FATAL".
constexpr std::string_view CapitalText(LogLevel level) {
    constexpr std::string_view kTexts[kLevelCount] = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                                      "DPANIC", "PANIC", "FATAL"};
    return kTexts[LevelIndex(level)];
}

// The terminal colour of a level in the debug preset.
constexpr int ColourNumber(LogLevel level) {
    constexpr int kColours[kLevelCount] = {35, 34, 33, 31, 31, 31, 31};
    return kColours[LevelIndex(level)];
}

}  // namespace skerro::logger
