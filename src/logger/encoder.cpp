/*
 * Supplies the two presets and the pieces of text that both encoders share: the level, the
 * caller's position and a field's value. The Append functions add to the end of the buffer and
 * leave its earlier content alone, so an encoder can build a line by calling them in turn.
 */
#include "logger/encoder.h"

#include <charconv>
#include <cmath>

#include "common/float_text.h"
#include "logger/json_string.h"

namespace skerro::logger {

EncoderConfig EncoderConfig::Preset(bool debug) {
    if (debug) {
        return EncoderConfig{.messageKey = "M",
                             .levelKey = "L",
                             .timeKey = "T",
                             .callerKey = "C",
                             .stacktraceKey = "S",
                             .lineEnding = "\n",
                             .colourLevel = true,
                             .consoleSeparator = ""};
    }
    return EncoderConfig{.messageKey = "msg",
                         .levelKey = "level",
                         .timeKey = "ts",
                         .callerKey = "caller",
                         .stacktraceKey = "stacktrace",
                         .lineEnding = "\n",
                         .colourLevel = false,
                         .consoleSeparator = ""};
}

std::string LevelText(LogLevel level, bool colour) {
    std::string text(CapitalText(level));
    if (!colour) return text;
    // Warn becomes ESC "[33mWARN" ESC "[0m"; the closing sequence keeps the colour from running on
    // into the rest of the line.
    return "\x1b[" + std::to_string(ColourNumber(level)) + "m" + text + "\x1b[0m";
}

void AppendShortCaller(std::string& out, const Caller& caller) {
    std::string_view path = caller.file;
    if (path.empty()) {
        out += "undefined";
        return;
    }
    std::size_t last = path.rfind('/');
    // A slash at position 0 has nothing before it, and last - 1 would wrap round to a search of
    // the whole path. "/main.cpp" is therefore kept as it is.
    if (last != std::string_view::npos && last > 0) {
        std::size_t secondLast = path.rfind('/', last - 1);
        // For "/src/logger/config.cpp" the last slash is at 11 and the one before at 4, which
        // leaves "logger/config.cpp". With only one slash the path stays whole.
        if (secondLast != std::string_view::npos) path.remove_prefix(secondLast + 1);
    }
    out += path;
    out += ':';
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), caller.line);
    out.append(digits, end);
}

void AppendFieldValue(std::string& out, const Field& field) {
    // The kind tells which union member was set, so number is read only for kFloat and integer
    // only for kInteger.
    switch (field.kind) {
        case Field::Kind::kText:
        case Field::Kind::kError:
            AppendJsonString(out, field.text);
            return;
        case Field::Kind::kFloat:
            if (std::isfinite(field.number)) {
                AppendFloat(out, field.number);
            } else {
                // JSON has no literal for these, so they travel as strings.
                out += '"';
                AppendFloat(out, field.number);
                out += '"';
            }
            return;
        case Field::Kind::kInteger: {
            // The longest value, -9223372036854775808, takes 20 characters, so the conversion
            // cannot run out of room and ec needs no test.
            char digits[24];
            auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), field.integer);
            out.append(digits, end);
            return;
        }
    }
}

}  // namespace skerro::logger
