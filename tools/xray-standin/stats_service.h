#pragma once

#include <string>
#include <utility>

#include "tools/xray-standin/line_sink.h"
#include "tools/xray-standin/state.h"
#include "xray/app/stats/command/command.grpc.pb.h"

namespace skerro::standin {

namespace stats_service {
using Base = xray::app::stats::command::StatsService;
}  // namespace stats_service

using StatsServiceBase = stats_service::Base::WithRawCallbackMethod_GetStats<
    stats_service::Base::WithRawCallbackMethod_QueryStats<
        stats_service::Base::WithRawCallbackMethod_GetSysStats<stats_service::Base::Service>>>;

// The proxy's GetStats, QueryStats and GetSysStats over the stand-in's counters. It takes the
// requests as raw bytes, so that the recorded call holds exactly what the caller sent.
class StatsService final : public StatsServiceBase {
public:
    StatsService(State& state, LineSink log) : state_(state), log_(std::move(log)) {}

    grpc::ServerUnaryReactor* GetStats(grpc::CallbackServerContext* context,
                                       const grpc::ByteBuffer* request,
                                       grpc::ByteBuffer* response) override;
    grpc::ServerUnaryReactor* QueryStats(grpc::CallbackServerContext* context,
                                         const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* response) override;
    grpc::ServerUnaryReactor* GetSysStats(grpc::CallbackServerContext* context,
                                          const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response) override;

private:
    State& state_;
    LineSink log_;
};

}  // namespace skerro::standin
