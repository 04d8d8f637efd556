#pragma once

#include <memory>

#include "logger/logger.h"

namespace skerro::delivery::vless {

// Sends the messages that the gRPC and protobuf libraries write about themselves into `logger`
// instead of standard error: the library's warnings and anything below at debug level, its
// errors at error level, each with the library's text after "grpc: " or "protobuf: " as the
// message and no fields. Which of gRPC's messages exist at all is still set by gRPC's own
// GRPC_VERBOSITY (errors only by default). Process-wide, like the libraries' own handlers:
// install it before the first channel is made; a later call only changes the logger.
void RouteLibraryLogs(std::shared_ptr<const logger::Logger> logger);

}  // namespace skerro::delivery::vless
