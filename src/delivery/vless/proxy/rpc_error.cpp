#include "delivery/vless/proxy/rpc_error.h"

#include <grpcpp/support/status.h>

#include <array>
#include <string_view>

namespace skerro::delivery::vless {
namespace {

std::string_view codeName(grpc::StatusCode code) {
    static constexpr std::array<std::string_view, 17> kNames = {
        "OK",
        "Canceled",
        "Unknown",
        "InvalidArgument",
        "DeadlineExceeded",
        "NotFound",
        "AlreadyExists",
        "PermissionDenied",
        "ResourceExhausted",
        "FailedPrecondition",
        "Aborted",
        "OutOfRange",
        "Unimplemented",
        "Internal",
        "Unavailable",
        "DataLoss",
        "Unauthenticated",
    };
    auto index = static_cast<std::size_t>(code);
    return index < kNames.size() ? kNames[index] : "Unknown";
}

}  // namespace

Error RpcError(const grpc::Status& status) {
    std::string message = "rpc error: code = ";
    message += codeName(status.error_code());
    message += " desc = ";
    message += status.error_message();
    ErrorCode code = ErrorCode::kRefused;
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        code = ErrorCode::kUnavailable;
    } else if (status.error_code() == grpc::StatusCode::NOT_FOUND ||
               status.error_message().find("not found") != std::string::npos) {
        // The proxy's own errors carry no status code of their own: a missing counter is told
        // by its text ("... not found.").
        code = ErrorCode::kNotFound;
    } else if (status.error_code() == grpc::StatusCode::ALREADY_EXISTS ||
               status.error_message().find("already exists") != std::string::npos) {
        // An add of a user the inbound holds, refused in every cycle that adds users again.
        code = ErrorCode::kAlreadyExists;
    }
    return Error(std::move(message), code);
}

}  // namespace skerro::delivery::vless
