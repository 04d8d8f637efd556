/*
 * Builds one JSON object per entry, in the order level, time, caller, message, fields, stack. The
 * level text opens the brace and must come first; each later member brings its own leading comma,
 * so optional ones can be left out without further bookkeeping. The fixed keys are quoted and
 * escaped once, in the constructor, and Encode only appends them.
 */
#include "logger/encoder.h"
#include "logger/iso_time.h"
#include "logger/json_string.h"

namespace skerro::logger {
namespace {

class JsonEncoder final : public Encoder {
public:
    explicit JsonEncoder(const EncoderConfig& config)
        : timeKey_(member(config.timeKey)),
          callerKey_(member(config.callerKey)),
          messageKey_(member(config.messageKey)),
          stacktraceKey_(member(config.stacktraceKey)),
          lineEnding_(config.lineEnding) {
        // The level member is the same text for every entry of a level: made once here.
        for (int i = 0; i < kLevelCount; ++i) {
            std::string level(1, '{');
            AppendJsonString(level, config.levelKey);
            level += ':';
            AppendJsonString(level, LevelText(static_cast<LogLevel>(i - 1), config.colourLevel));
            levels_[i] = std::move(level);
        }
    }

    void Encode(const Entry& entry, std::string& out) const override {
        out += levels_[LevelIndex(entry.level)];
        out += timeKey_;
        // The time consists of digits, letters and punctuation that JSON leaves alone, so plain
        // quotes are enough.
        out += '"';
        AppendIsoTime(out, entry.time);
        out += '"';
        if (entry.caller != nullptr) {
            // AppendShortCaller writes the path unescaped, so it goes into a temporary that
            // AppendJsonString can then quote.
            std::string caller;
            AppendShortCaller(caller, *entry.caller);
            out += callerKey_;
            AppendJsonString(out, caller);
        }
        out += messageKey_;
        AppendJsonString(out, entry.message);
        for (const Field& field : entry.fields) {
            out += ',';
            AppendJsonString(out, field.key);
            out += ':';
            AppendFieldValue(out, field);
        }
        if (!entry.stack.empty()) {
            out += stacktraceKey_;
            AppendJsonString(out, entry.stack);
        }
        // Closes the brace that the level text opened.
        out += '}';
        out += lineEnding_;
    }

private:
    // ',"key":' for a member that follows another.
    static std::string member(const std::string& key) {
        std::string text = ",";
        AppendJsonString(text, key);
        text += ':';
        return text;
    }

    std::string timeKey_;
    std::string callerKey_;
    std::string messageKey_;
    std::string stacktraceKey_;
    std::string lineEnding_;
    std::array<std::string, kLevelCount> levels_;
};

}  // namespace

std::shared_ptr<const Encoder> NewJsonEncoder(const EncoderConfig& config) {
    return std::make_shared<const JsonEncoder>(config);
}

}  // namespace skerro::logger
