#include "storage/logger.h"

#include "common/float_text.h"

namespace skerro::storage {
namespace {

// Frames of the adapter itself (Printf and print) above the store client code that called it.
constexpr int kAdapterFrames = 2;

}  // namespace

PrintArg::PrintArg(double value) : owned_(FormatFloat(value)), text_(owned_) {}

std::string Logger::Message(std::string_view format, std::span<const PrintArg> args) {
    std::string message(format);
    message += '[';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) message += ' ';
        message += args[i].Text();
    }
    message += ']';
    return message;
}

void Logger::print(const FormatText& format, std::span<const PrintArg> args) const {
    logger::Logger relay = logger_->WithCallerSkip(kAdapterFrames);
    const std::string message = Message(format.text, args);
    relay.Log(logger::LogLevel::kInfo, logger::Message(message, format.where));
}

}  // namespace skerro::storage
