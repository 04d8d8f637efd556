#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace skerro::delivery::vless {

// Sends the messages that the gRPC and protobuf libraries write about themselves into `logger`
// instead of standard error: the library's warnings and anything below at debug level, its
// errors at error level, each with the library's text after "grpc: " or "protobuf: " as the
// message and no fields. Which of gRPC's messages exist at all is still set by gRPC's own
// GRPC_VERBOSITY (errors only by default). Process-wide, like the libraries' own handlers:
// install it before the first channel is made; a later call only changes the logger.
void RouteLibraryLogs(std::shared_ptr<const logger::Logger> logger);

// While one lives, the errors that the libraries report on its thread are kept in it instead of
// being logged, so that the code that made them can report them as its own failure's reason.
// Only routed messages are caught (see RouteLibraryLogs).
class LibraryErrors {
public:
    LibraryErrors();
    ~LibraryErrors();
    LibraryErrors(const LibraryErrors&) = delete;
    LibraryErrors& operator=(const LibraryErrors&) = delete;

    // The errors kept so far, joined by "; ".
    const std::string& Text() const { return text_; }
    void Keep(std::string_view text);

private:
    LibraryErrors* outer_;
    std::string text_;
};

}  // namespace skerro::delivery::vless
