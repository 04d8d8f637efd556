#pragma once

#include <string>
#include <utility>

#include "tools/xray-standin/line_sink.h"
#include "tools/xray-standin/state.h"
#include "xray/app/proxyman/command/command.grpc.pb.h"

namespace skerro::standin {

using HandlerServiceBase =
    xray::app::proxyman::command::HandlerService::WithRawCallbackMethod_AlterInbound<
        xray::app::proxyman::command::HandlerService::Service>;

// The proxy's AlterInbound over the stand-in's inbounds. It takes the request as raw bytes, so
// that the recorded call holds exactly what the caller sent.
class HandlerService final : public HandlerServiceBase {
public:
    HandlerService(State& state, LineSink log) : state_(state), log_(std::move(log)) {}

    grpc::ServerUnaryReactor* AlterInbound(grpc::CallbackServerContext* context,
                                           const grpc::ByteBuffer* request,
                                           grpc::ByteBuffer* response) override;

private:
    // Decodes and carries out the request; `what` receives its description for the log.
    Answer<void> alter(const std::string& bytes, std::string& what);

    State& state_;
    LineSink log_;
};

}  // namespace skerro::standin
