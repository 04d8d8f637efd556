#pragma once

// Helpers shared by the stand-in's gRPC services. Only their sources include this header.

#include <google/protobuf/message_lite.h>
#include <grpcpp/grpcpp.h>

#include <string>

#include "tools/xray-standin/line_sink.h"
#include "tools/xray-standin/state.h"

namespace skerro::standin {

// The bytes of a received message, as they arrived.
std::string BytesOf(const grpc::ByteBuffer& buffer);

// The wire encoding of `message` as a reply buffer.
grpc::ByteBuffer BufferOf(const google::protobuf::MessageLite& message);

grpc::Status StatusOf(const Refusal& refusal);

// Ends a unary call with `status`.
grpc::ServerUnaryReactor* Finish(grpc::CallbackServerContext* context, const grpc::Status& status);

// Logs "WHAT: OK" or "WHAT: CODE text" through `log`, if it is set.
template <typename T>
void LogOutcome(const LineSink& log, const std::string& what, const Answer<T>& answer) {
    if (!log) return;
    if (answer) {
        log(what + ": OK");
    } else {
        log(what + ": " + std::string(CodeName(answer.error().code)) + " " +
            answer.error().message);
    }
}

}  // namespace skerro::standin
