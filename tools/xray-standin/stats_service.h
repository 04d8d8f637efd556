#pragma once

#include <string>
#include <utility>

#include "tools/xray-standin/line_sink.h"
#include "tools/xray-standin/state.h"
#include "xray/app/stats/command/command.grpc.pb.h"

namespace skerro::standin {

using StatsServiceBase = xray::app::stats::command::StatsService::WithRawCallbackMethod_GetStats<
    xray::app::stats::command::StatsService::Service>;

// The proxy's GetStats over the stand-in's counters. It takes the request as raw bytes, so that
// the recorded call holds exactly what the caller sent.
class StatsService final : public StatsServiceBase {
public:
    StatsService(State& state, LineSink log) : state_(state), log_(std::move(log)) {}

    grpc::ServerUnaryReactor* GetStats(grpc::CallbackServerContext* context,
                                       const grpc::ByteBuffer* request,
                                       grpc::ByteBuffer* response) override;

private:
    State& state_;
    LineSink log_;
};

}  // namespace skerro::standin
