#pragma once

#include "common/error.h"

namespace grpc {
class Status;
}

namespace skerro::delivery::vless {

// The error of a failed call: "rpc error: code = Unavailable desc = <the status message>".
Error RpcError(const grpc::Status& status);

}  // namespace skerro::delivery::vless
