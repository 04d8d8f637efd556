#include "tools/xray-standin/service_support.h"

#include <vector>

namespace skerro::standin {

std::string BytesOf(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (!buffer.Dump(&slices).ok()) return bytes;
    for (const grpc::Slice& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return bytes;
}

grpc::ByteBuffer BufferOf(const google::protobuf::MessageLite& message) {
    // The slice takes the encoding over rather than copy it: an answer of every counter runs to
    // tens of megabytes.
    auto* bytes = new std::string(message.SerializeAsString());
    grpc::Slice slice(
        bytes->data(), bytes->size(), [](void* owner) { delete static_cast<std::string*>(owner); },
        bytes);
    return grpc::ByteBuffer(&slice, 1);
}

grpc::Status StatusOf(const Refusal& refusal) {
    return grpc::Status(static_cast<grpc::StatusCode>(refusal.code), refusal.message);
}

grpc::ServerUnaryReactor* Finish(grpc::CallbackServerContext* context, const grpc::Status& status) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(status);
    return reactor;
}

}  // namespace skerro::standin
