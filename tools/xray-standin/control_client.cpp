/*
 * Wraps the generated gRPC stub of the control service in plain calls that block until answered.
 * Each method fills a request, passes it with a pointer to the stub's method through Impl::call,
 * and turns the response into the project's own types. A failed status becomes an Error in one
 * place, errorOf, so callers see no gRPC types. The object keeps nothing between calls but the
 * stub and the timeout.
 */
#include "tools/xray-standin/control_client.h"

#include <grpcpp/grpcpp.h>

#include <limits>

#include "skerro/standin/control/control.grpc.pb.h"

namespace skerro::standin {
namespace {

// Three status codes get an ErrorCode of their own and the rest count as kRefused, INTERNAL for
// example. The text keeps the exact code by name, so the cast relies on Code using gRPC's
// numbering.
Error errorOf(const grpc::Status& status) {
    ErrorCode code = ErrorCode::kRefused;
    if (status.error_code() == grpc::StatusCode::NOT_FOUND) code = ErrorCode::kNotFound;
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) code = ErrorCode::kUnavailable;
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) code = ErrorCode::kTimeout;
    return Error(std::string(CodeName(static_cast<Code>(status.error_code()))) + ": " +
                     status.error_message(),
                 code);
}

// The calls recorded over a cycle of many users run to tens of megabytes.
std::shared_ptr<grpc::Channel> controlChannel(const std::string& address) {
    grpc::ChannelArguments arguments;
    // -1 lifts gRPC's limit on a received message, 4 MB by default; with it, a long ListCalls
    // answer would fail with RESOURCE_EXHAUSTED.
    arguments.SetMaxReceiveMessageSize(-1);
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
}

}  // namespace

// Defined here so that the header needs neither gRPC nor the generated code.
struct ControlClient::Impl {
    std::unique_ptr<control::Control::Stub> stub;
    std::chrono::milliseconds timeout;

    // Makes one call through `method` of the stub; the error of its status, if any.
    template <typename Request, typename Response, typename Method>
    Status call(Method method, const Request& request, Response& response) {
        // A ClientContext serves a single call and must not be reused, hence a new one each time.
        grpc::ClientContext context;
        // The deadline is a point in time, so it is worked out per call: with a timeout of 10 s
        // each call gets its own 10 s from the moment it starts.
        context.set_deadline(std::chrono::system_clock::now() + timeout);
        grpc::Status status = (stub.get()->*method)(&context, request, &response);
        if (!status.ok()) return std::unexpected(errorOf(status));
        return {};
    }
};

ControlClient::ControlClient(const std::string& address, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(
          Impl{control::Control::NewStub(controlChannel(address)), timeout})) {}

// Defaulted here and not in the header, because unique_ptr can delete Impl only where the type is
// complete.
ControlClient::~ControlClient() = default;

Status ControlClient::AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                                 std::optional<std::int64_t> downlink) {
    control::AddTrafficRequest request;
    request.set_email(email);
    // The field is set only when an amount is given: the service tells an unset field from a 0 and
    // passes the former on as no amount.
    if (uplink) request.set_uplink(*uplink);
    if (downlink) request.set_downlink(*downlink);
    control::AddTrafficResponse response;
    return impl_->call(&control::Control::Stub::AddTraffic, request, response);
}

Result<std::vector<InboundUser>> ControlClient::Users(const std::string& inbound) {
    control::ListUsersRequest request;
    request.set_inbound(inbound);
    control::ListUsersResponse response;
    SKERRO_TRY(impl_->call(&control::Control::Stub::ListUsers, request, response));
    std::vector<InboundUser> users;
    for (const control::InboundUser& user : response.users()) {
        users.push_back(InboundUser{.email = user.email(),
                                    .level = user.level(),
                                    .id = user.id(),
                                    .flow = user.flow(),
                                    .encryption = user.encryption()});
    }
    return users;
}

Result<std::vector<RecordedCall>> ControlClient::Calls() {
    control::ListCallsResponse response;
    SKERRO_TRY(
        impl_->call(&control::Control::Stub::ListCalls, control::ListCallsRequest(), response));
    std::vector<RecordedCall> calls;
    for (const control::RecordedCall& call : response.calls()) {
        calls.push_back(RecordedCall{call.method(), call.request(), call.code(), call.message()});
    }
    return calls;
}

Status ControlClient::ClearCalls() {
    control::ClearCallsResponse response;
    return impl_->call(&control::Control::Stub::ClearCalls, control::ClearCallsRequest(), response);
}

Status ControlClient::Forget(const std::string& inbound, const std::string& email) {
    control::ForgetUserRequest request;
    request.set_inbound(inbound);
    request.set_email(email);
    control::ForgetUserResponse response;
    return impl_->call(&control::Control::Stub::ForgetUser, request, response);
}

Result<std::int64_t> ControlClient::Counter(const std::string& name) {
    control::ReadCounterRequest request;
    request.set_name(name);
    control::ReadCounterResponse response;
    SKERRO_TRY(impl_->call(&control::Control::Stub::ReadCounter, request, response));
    return response.value();
}

Status ControlClient::Restart() {
    control::RestartResponse response;
    return impl_->call(&control::Control::Stub::Restart, control::RestartRequest(), response);
}

Status ControlClient::RestartAfterNextSysStats() {
    control::RestartAfterNextSysStatsResponse response;
    return impl_->call(&control::Control::Stub::RestartAfterNextSysStats,
                       control::RestartAfterNextSysStatsRequest(), response);
}

Result<std::vector<NamedCounter>> ControlClient::ReadWithReset(const std::string& pattern) {
    control::ReadWithResetRequest request;
    request.set_pattern(pattern);
    control::ReadWithResetResponse response;
    SKERRO_TRY(impl_->call(&control::Control::Stub::ReadWithReset, request, response));
    std::vector<NamedCounter> counters;
    counters.reserve(static_cast<std::size_t>(response.counters_size()));
    // Goes through the mutable list so that the names can be moved out of the response, which is
    // dropped afterwards.
    for (control::Counter& counter : *response.mutable_counters()) {
        counters.push_back({std::move(*counter.mutable_name()), counter.value()});
    }
    return counters;
}

Status ControlClient::FailAdds(int count, Code code, const std::string& message) {
    // The request holds an unsigned count, in which -1 would turn into 4294967295 failing adds.
    if (count < 0) return Fail("a negative count of adds: " + std::to_string(count));
    control::FailAddsRequest request;
    request.set_count(static_cast<std::uint32_t>(count));
    request.set_code(static_cast<int>(code));
    request.set_message(message);
    control::FailAddsResponse response;
    return impl_->call(&control::Control::Stub::FailAdds, request, response);
}

Status ControlClient::HoldStats(std::optional<std::chrono::milliseconds> each) {
    // Checked before the cast to 32 bits: 0 to 4294967295 ms, about 49 days, pass. Anything larger
    // would be cut down to a much shorter hold.
    if (each && (each->count() < 0 || each->count() > std::numeric_limits<std::uint32_t>::max())) {
        return Fail("a hold of " + std::to_string(each->count()) + " ms is out of range");
    }
    control::HoldStatsRequest request;
    // Leaving the field unset is how the request says "until released"; a 0 that is set means a
    // hold of no length.
    if (each) request.set_milliseconds(static_cast<std::uint32_t>(each->count()));
    control::HoldStatsResponse response;
    return impl_->call(&control::Control::Stub::HoldStats, request, response);
}

Status ControlClient::ReleaseStats() {
    control::ReleaseStatsResponse response;
    return impl_->call(&control::Control::Stub::ReleaseStats, control::ReleaseStatsRequest(),
                       response);
}

}  // namespace skerro::standin
