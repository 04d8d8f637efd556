#pragma once

#include <utility>

#include "skerro/standin/control/control.grpc.pb.h"
#include "tools/xray-standin/call_hold.h"
#include "tools/xray-standin/line_sink.h"
#include "tools/xray-standin/state.h"

namespace skerro::standin {

// The stand-in's own control service: what tests and the demo use to change and inspect the
// state behind the proxy API. Its calls are logged but not recorded.
class ControlService final : public control::Control::CallbackService {
public:
    // Keeps references to both objects, so they must outlive the service; Server::Impl ensures
    // this by declaring them before it. The sink is taken by value, which gives each service its
    // own copy.
    ControlService(State& state, CallHold& statsHold, LineSink log)
        : state_(state), statsHold_(statsHold), log_(std::move(log)) {}

    grpc::ServerUnaryReactor* AddTraffic(grpc::CallbackServerContext* context,
                                         const control::AddTrafficRequest* request,
                                         control::AddTrafficResponse* response) override;
    grpc::ServerUnaryReactor* ListUsers(grpc::CallbackServerContext* context,
                                        const control::ListUsersRequest* request,
                                        control::ListUsersResponse* response) override;
    grpc::ServerUnaryReactor* ListCalls(grpc::CallbackServerContext* context,
                                        const control::ListCallsRequest* request,
                                        control::ListCallsResponse* response) override;
    grpc::ServerUnaryReactor* ClearCalls(grpc::CallbackServerContext* context,
                                         const control::ClearCallsRequest* request,
                                         control::ClearCallsResponse* response) override;
    grpc::ServerUnaryReactor* ForgetUser(grpc::CallbackServerContext* context,
                                         const control::ForgetUserRequest* request,
                                         control::ForgetUserResponse* response) override;
    grpc::ServerUnaryReactor* ReadCounter(grpc::CallbackServerContext* context,
                                          const control::ReadCounterRequest* request,
                                          control::ReadCounterResponse* response) override;
    grpc::ServerUnaryReactor* Restart(grpc::CallbackServerContext* context,
                                      const control::RestartRequest* request,
                                      control::RestartResponse* response) override;
    // State's method of this name only sets a flag: the restart happens inside the next SysStats,
    // after its figures have been read.
    grpc::ServerUnaryReactor* RestartAfterNextSysStats(
        grpc::CallbackServerContext* context,
        const control::RestartAfterNextSysStatsRequest* request,
        control::RestartAfterNextSysStatsResponse* response) override;
    grpc::ServerUnaryReactor* ReadWithReset(grpc::CallbackServerContext* context,
                                            const control::ReadWithResetRequest* request,
                                            control::ReadWithResetResponse* response) override;
    grpc::ServerUnaryReactor* FailAdds(grpc::CallbackServerContext* context,
                                       const control::FailAddsRequest* request,
                                       control::FailAddsResponse* response) override;
    // Stats calls held back keep their reactors open, and the server cannot finish shutting down
    // while one is open. Server::Shutdown therefore releases the hold itself, even if ReleaseStats
    // was never called.
    grpc::ServerUnaryReactor* HoldStats(grpc::CallbackServerContext* context,
                                        const control::HoldStatsRequest* request,
                                        control::HoldStatsResponse* response) override;
    grpc::ServerUnaryReactor* ReleaseStats(grpc::CallbackServerContext* context,
                                           const control::ReleaseStatsRequest* request,
                                           control::ReleaseStatsResponse* response) override;

private:
    // State takes its own lock inside its methods, so this class needs none around a single call
    // to it.
    State& state_;
    // Must be the very object the stats service was given, or holding and releasing here would not
    // touch its calls.
    CallHold& statsHold_;
    LineSink log_;
};

}  // namespace skerro::standin
