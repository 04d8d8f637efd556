#pragma once

#include <array>
#include <memory>
#include <string>

#include "logger/entry.h"

namespace skerro::logger {

// The keys and renderings an encoder writes with.
struct EncoderConfig {
    std::string messageKey;
    std::string levelKey;
    std::string timeKey;
    std::string callerKey;
    std::string stacktraceKey;
    std::string lineEnding;
    bool colourLevel = false;      // wrap the capital level text in its colour sequence
    std::string consoleSeparator;  // empty means one tab

    // `debug` true: short keys and coloured levels; false: the standard keys, plain levels.
    static EncoderConfig Preset(bool debug);
};

// Turns an entry into one finished line.
class Encoder {
public:
    virtual ~Encoder() = default;
    // Appends the encoded entry, line ending included, to `out`.
    virtual void Encode(const Entry& entry, std::string& out) const = 0;
};

// Tab-separated human-readable lines; fields as JSON members between braces.
std::shared_ptr<const Encoder> NewConsoleEncoder(const EncoderConfig& config);

// One JSON object per line.
std::shared_ptr<const Encoder> NewJsonEncoder(const EncoderConfig& config);

// The level as the preset renders it: "INFO", or ESC "[34m" "INFO" ESC "[0m" with colours.
std::string LevelText(LogLevel level, bool colour);

// Appends the last directory and the file name of `caller`, ":" and the line.
void AppendShortCaller(std::string& out, const Caller& caller);

// Appends a field's value: a JSON string, or a number for floats and integers.
void AppendFieldValue(std::string& out, const Field& field);

}  // namespace skerro::logger
