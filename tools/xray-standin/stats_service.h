#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/xray-standin/call_hold.h"
#include "tools/xray-standin/line_sink.h"
#include "tools/xray-standin/server.h"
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
// requests as raw bytes, so that the recorded call holds exactly what the caller sent. Each call
// is carried out through `hold`, which may keep it waiting; when `serving` is kAbsent, every call
// is recorded and refused with UNIMPLEMENTED, as by a proxy that runs without its stats service.
class StatsService final : public StatsServiceBase {
public:
    StatsService(State& state, CallHold& hold, StatsServing serving, LineSink log)
        : state_(state), hold_(hold), serving_(serving), log_(std::move(log)) {}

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
    // Answers a call of `method` with what `carryOut` returns, once the hold lets it through.
    grpc::ServerUnaryReactor* serve(grpc::CallbackServerContext* context, std::string_view method,
                                    const grpc::ByteBuffer& request,
                                    std::function<grpc::Status()> carryOut);

    // Each carries out one call and records it; the status to answer.
    grpc::Status getStats(const grpc::ByteBuffer& request, grpc::ByteBuffer& response);
    grpc::Status queryStats(const grpc::ByteBuffer& request, grpc::ByteBuffer& response);
    grpc::Status getSysStats(const grpc::ByteBuffer& request, grpc::ByteBuffer& response);

    State& state_;
    CallHold& hold_;
    const StatsServing serving_;
    LineSink log_;
};

}  // namespace skerro::standin
