/*
 * Builds a readable line from an entry: time, level, caller if present, message and fields if any,
 * with the separator between them, then the stack on lines of its own. The separator and level
 * texts are settled at construction; Encode changes no member and only appends to the buffer it is
 * given.
 */
#include "logger/encoder.h"
#include "logger/iso_time.h"
#include "logger/json_string.h"

namespace skerro::logger {
namespace {

class ConsoleEncoder final : public Encoder {
public:
    explicit ConsoleEncoder(const EncoderConfig& config)
        : separator_(config.consoleSeparator.empty() ? "\t" : config.consoleSeparator),
          lineEnding_(config.lineEnding) {
        // Ranks start at -1, so slot i holds rank i - 1: slot 0 is kDebug and slot 6 is kFatal,
        // matching LevelIndex in Encode.
        for (int i = 0; i < kLevelCount; ++i) {
            levels_[i] = LevelText(static_cast<LogLevel>(i - 1), config.colourLevel);
        }
    }

    void Encode(const Entry& entry, std::string& out) const override {
        AppendIsoTime(out, entry.time);
        out += separator_;
        out += levels_[LevelIndex(entry.level)];
        if (entry.caller != nullptr) {
            out += separator_;
            AppendShortCaller(out, *entry.caller);
        }
        out += separator_;
        out += entry.message;
        if (!entry.fields.empty()) {
            out += separator_;
            out += '{';
            bool first = true;
            for (const Field& field : entry.fields) {
                // The comma goes before every field but the first, so integers a and b come out as
                // {"a": 1, "b": 2}.
                if (!first) out += ", ";
                first = false;
                AppendJsonString(out, field.key);
                out += ": ";
                AppendFieldValue(out, field);
            }
            out += '}';
        }
        if (!entry.stack.empty()) {
            out += '\n';
            out += entry.stack;
        }
        out += lineEnding_;
    }

private:
    std::string separator_;
    std::string lineEnding_;
    std::array<std::string, kLevelCount> levels_;
};

}  // namespace

std::shared_ptr<const Encoder> NewConsoleEncoder(const EncoderConfig& config) {
    return std::make_shared<const ConsoleEncoder>(config);
}

}  // namespace skerro::logger
