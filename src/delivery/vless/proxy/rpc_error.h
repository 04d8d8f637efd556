#pragma once

#include "common/error.h"

namespace grpc {
class Status;
}

namespace skerro::delivery::vless {

// The error of a failed call: "rpc error: code = Unavailable desc = <the status message>". Its
// code is kUnavailable when the proxy could not be reached, kNotFound when the proxy said it
// has no such thing (a counter not made yet, an inbound or user it lacks), kAlreadyExists when
// it has the user an add names, else kRefused.
Error RpcError(const grpc::Status& status);

}  // namespace skerro::delivery::vless
