/*
 * Groups one gRPC channel with the client stubs for xray's statistics and handler services, the
 * channel being shared and each stub singly owned.
 */
#pragma once

#include <memory>

#include "delivery/vless/manager.h"
#include "xray/app/proxyman/command/command.grpc.pb.h"
#include "xray/app/stats/command/command.grpc.pb.h"

namespace skerro::delivery::vless {

struct Manager::Stubs {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<xray::app::stats::command::StatsService::Stub> stats;
    std::unique_ptr<xray::app::proxyman::command::HandlerService::Stub> handler;
};

}  // namespace skerro::delivery::vless
