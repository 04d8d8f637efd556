#include "delivery/vless/proxy/library_log.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace skerro::delivery::vless {
namespace {

// The libraries call back through plain functions with no room for a context of ours.
std::atomic<std::shared_ptr<const logger::Logger>>& installedLogger() {
    static std::atomic<std::shared_ptr<const logger::Logger>> logger;
    return logger;
}

// The capture of library errors on this thread, if one is alive.
thread_local LibraryErrors* capturing = nullptr;

void relay(logger::LogLevel level, std::string_view library, std::string_view text) {
    if (capturing != nullptr && level >= logger::LogLevel::kError) {
        capturing->Keep(text);
        return;
    }
    const std::shared_ptr<const logger::Logger> logger = installedLogger().load();
    if (logger == nullptr || !logger->Enabled(level)) return;
    std::string message(library);
    message += ": ";
    message += text;
    logger->Log(level, message);
}

void relayGrpc(gpr_log_func_args* args) {
    relay(args->severity == GPR_LOG_SEVERITY_ERROR ? logger::LogLevel::kError
                                                   : logger::LogLevel::kDebug,
          "grpc", args->message);
}

void relayProtobuf(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
                   const std::string& message) {
    relay(level >= google::protobuf::LOGLEVEL_ERROR ? logger::LogLevel::kError
                                                    : logger::LogLevel::kDebug,
          "protobuf", message);
}

}  // namespace

LibraryErrors::LibraryErrors() : outer_(capturing) { capturing = this; }

LibraryErrors::~LibraryErrors() { capturing = outer_; }

void LibraryErrors::Keep(std::string_view text) {
    if (!text_.empty()) text_ += "; ";
    text_ += text;
}

void RouteLibraryLogs(std::shared_ptr<const logger::Logger> logger) {
    installedLogger().store(std::move(logger));
    // Neither library's setter is safe against its own logging on other threads: set them once.
    static std::once_flag installed;
    std::call_once(installed, [] {
        gpr_set_log_function(relayGrpc);
        google::protobuf::SetLogHandler(relayProtobuf);
    });
}

}  // namespace skerro::delivery::vless
