/*
 * Builds protobuf requests for the proxy's handler and stats services and sends them as blocking
 * gRPC calls. A change to an inbound is wrapped in layers: the user or email goes into an
 * operation, the operation into a typed message, and that into the request for a tag. The calls
 * hand back the gRPC status unjudged, so a test can expect a failure as easily as a success.
 */
#pragma once

// The proxy API's requests and calls, made as the daemon makes them, for the stand-in's tests.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "xray/app/proxyman/command/command.grpc.pb.h"
#include "xray/app/stats/command/command.grpc.pb.h"
#include "xray/common/protocol/user.pb.h"
#include "xray/common/serial/typed_message.pb.h"
#include "xray/proxy/vless/account.pb.h"

namespace skerro::testing {

namespace proxyman = xray::app::proxyman::command;
namespace stats = xray::app::stats::command;

// The full protobuf type name travels beside the serialized bytes, which tells the receiver what
// to parse them as.
inline xray::common::serial::TypedMessage typed(const google::protobuf::Message& message) {
    xray::common::serial::TypedMessage wrapped;
    wrapped.set_type(message.GetTypeName());
    wrapped.set_value(message.SerializeAsString());
    return wrapped;
}

// Takes the name and bytes as given and checks nothing, so the two need not agree or even parse.
inline xray::common::serial::TypedMessage typed(std::string type, std::string value) {
    xray::common::serial::TypedMessage wrapped;
    wrapped.set_type(std::move(type));
    wrapped.set_value(std::move(value));
    return wrapped;
}

// The account id is the part of the email before '@': "0@x" gives "0". Without an '@', find
// returns npos and the whole email becomes the id.
inline xray::common::protocol::User vlessUser(const std::string& email, const std::string& flow) {
    xray::proxy::vless::Account account;
    account.set_id(email.substr(0, email.find('@')));
    account.set_flow(flow);
    account.set_encryption("none");
    xray::common::protocol::User user;
    user.set_email(email);
    *user.mutable_account() = typed(account);
    return user;
}

// The operation is copied into the request, so the caller may pass a temporary.
inline proxyman::AlterInboundRequest alter(const std::string& tag,
                                           const xray::common::serial::TypedMessage& operation) {
    proxyman::AlterInboundRequest request;
    request.set_tag(tag);
    *request.mutable_operation() = operation;
    return request;
}

// Wraps twice: the account inside the user, then the whole add operation inside the request.
inline proxyman::AlterInboundRequest addRequest(const std::string& tag, const std::string& email,
                                                const std::string& flow = "") {
    proxyman::AddUserOperation add;
    *add.mutable_user() = vlessUser(email, flow);
    return alter(tag, typed(add));
}

// The email alone names the user to remove; no account is sent.
inline proxyman::AlterInboundRequest removeRequest(const std::string& tag,
                                                   const std::string& email) {
    proxyman::RemoveUserOperation remove;
    remove.set_email(email);
    return alter(tag, typed(remove));
}

// With `reset` the counter is to be set to zero by the same call that reads it.
inline stats::GetStatsRequest statsRequest(const std::string& name, bool reset) {
    stats::GetStatsRequest request;
    request.set_name(name);
    request.set_reset(reset);
    return request;
}

// The proxy's two services on one channel that takes answers of any size, each call given
// `timeout` to be answered.
class ProxyApiCalls {
public:
    // The stubs are made from channel_, which is initialised first because it is declared first.
    explicit ProxyApiCalls(const std::string& address)
        : channel_(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(),
                                             unlimitedAnswers())),
          handler_(proxyman::HandlerService::NewStub(channel_)),
          stats_(stats::StatsService::NewStub(channel_)) {}

    // For watching the connection's state; the reference is good only while this object lives.
    grpc::Channel& Channel() { return *channel_; }

    // A ClientContext serves one call only, so each call makes its own. The deadline is a point in
    // time, not a span, and is therefore worked out just before sending.
    grpc::Status AlterInbound(const proxyman::AlterInboundRequest& request,
                              std::chrono::milliseconds timeout = kTimeout) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + timeout);
        proxyman::AlterInboundResponse response;
        return handler_->AlterInbound(&context, request, &response);
    }

    // Read `response` only if the returned status is ok.
    grpc::Status GetStats(const stats::GetStatsRequest& request, stats::GetStatsResponse& response,
                          std::chrono::milliseconds timeout = kTimeout) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + timeout);
        return stats_->GetStats(&context, request, &response);
    }

    // `pattern` is matched against counter names, and `reset` applies to every counter that
    // matches.
    grpc::Status QueryStats(const std::string& pattern, bool reset,
                            stats::QueryStatsResponse& response,
                            std::chrono::milliseconds timeout = kTimeout) {
        stats::QueryStatsRequest request;
        request.set_pattern(pattern);
        request.set_reset(reset);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + timeout);
        return stats_->QueryStats(&context, request, &response);
    }

    // The temporary request lives until the blocking call returns.
    grpc::Status GetSysStats(stats::SysStatsResponse& response,
                             std::chrono::milliseconds timeout = kTimeout) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + timeout);
        return stats_->GetSysStats(&context, stats::SysStatsRequest(), &response);
    }

private:
    // Long enough that only a call that hangs should reach it; tests that expect a hang pass
    // something shorter.
    static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(20);

    // Static, because it runs in the initialiser list before any member exists.
    static grpc::ChannelArguments unlimitedAnswers() {
        grpc::ChannelArguments arguments;
        // In gRPC -1 means no limit; the default would refuse answers above 4 MB.
        arguments.SetMaxReceiveMessageSize(-1);
        return arguments;
    }

    // Keep this above the stubs, which are built from it.
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<proxyman::HandlerService::Stub> handler_;
    std::unique_ptr<stats::StatsService::Stub> stats_;
};

}  // namespace skerro::testing
