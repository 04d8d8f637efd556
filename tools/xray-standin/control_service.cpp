#include "tools/xray-standin/control_service.h"

#include "tools/xray-standin/service_support.h"

namespace skerro::standin {
namespace {

// Drops the value and keeps only success or refusal; a handler with a result has to copy it into
// the response itself.
template <typename T>
grpc::Status statusOf(const Answer<T>& answer) {
    return answer ? grpc::Status::OK : StatusOf(answer.error());
}

// The dash keeps an amount left out apart from a given 0 in the log: `uplink=0 downlink=-`.
std::string amountText(bool given, std::int64_t amount) {
    return given ? std::to_string(amount) : "-";
}

}  // namespace

grpc::ServerUnaryReactor* ControlService::AddTraffic(grpc::CallbackServerContext* context,
                                                     const control::AddTrafficRequest* request,
                                                     control::AddTrafficResponse*) {
    // An unset field reads as 0 through its getter, so presence is carried over separately.
    // Without this the state could not tell "leave this counter alone" from "add nothing to it".
    auto amount = [](bool given, std::int64_t value) {
        return given ? std::optional<std::int64_t>(value) : std::nullopt;
    };
    Answer<void> answer =
        state_.AddTraffic(request->email(), amount(request->has_uplink(), request->uplink()),
                          amount(request->has_downlink(), request->downlink()));
    LogOutcome(log_,
               "control AddTraffic email=" + request->email() +
                   " uplink=" + amountText(request->has_uplink(), request->uplink()) +
                   " downlink=" + amountText(request->has_downlink(), request->downlink()),
               answer);
    return Finish(context, statusOf(answer));
}

grpc::ServerUnaryReactor* ControlService::ListUsers(grpc::CallbackServerContext* context,
                                                    const control::ListUsersRequest* request,
                                                    control::ListUsersResponse* response) {
    Answer<std::vector<InboundUser>> answer = state_.Users(request->inbound());
    // A refused answer holds no users and must not be dereferenced; the response then stays empty
    // and the status alone tells why.
    if (answer) {
        for (const InboundUser& user : *answer) {
            control::InboundUser* out = response->add_users();
            out->set_email(user.email);
            out->set_level(user.level);
            out->set_id(user.id);
            out->set_flow(user.flow);
            out->set_encryption(user.encryption);
        }
    }
    LogOutcome(log_, "control ListUsers inbound=" + request->inbound(), answer);
    return Finish(context, statusOf(answer));
}

grpc::ServerUnaryReactor* ControlService::ListCalls(grpc::CallbackServerContext* context,
                                                    const control::ListCallsRequest*,
                                                    control::ListCallsResponse* response) {
    // The strings are moved out of the elements, which relies on Calls handing over a list of its
    // own. With a reference into the state, listing the calls would empty the record.
    for (RecordedCall& call : state_.Calls()) {
        control::RecordedCall* out = response->add_calls();
        out->set_method(std::move(call.method));
        out->set_request(std::move(call.request));
        out->set_code(call.code);
        out->set_message(std::move(call.message));
    }
    // log_ may be unset, so it is tested before each direct use. The handlers that cannot be
    // refused write their fixed OK line this way, the others go through LogOutcome.
    if (log_) log_("control ListCalls: OK");
    return Finish(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* ControlService::ClearCalls(grpc::CallbackServerContext* context,
                                                     const control::ClearCallsRequest*,
                                                     control::ClearCallsResponse*) {
    state_.ClearCalls();
    if (log_) log_("control ClearCalls: OK");
    return Finish(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* ControlService::ForgetUser(grpc::CallbackServerContext* context,
                                                     const control::ForgetUserRequest* request,
                                                     control::ForgetUserResponse*) {
    // Forgetting is an ordinary removal from the state, so a refusal from RemoveUser reaches the
    // caller as the status of this call.
    Answer<void> answer = state_.RemoveUser(request->inbound(), request->email());
    LogOutcome(log_,
               "control ForgetUser inbound=" + request->inbound() + " email=" + request->email(),
               answer);
    return Finish(context, statusOf(answer));
}

grpc::ServerUnaryReactor* ControlService::ReadCounter(grpc::CallbackServerContext* context,
                                                      const control::ReadCounterRequest* request,
                                                      control::ReadCounterResponse* response) {
    // `false` reads without resetting, where ReadWithReset below passes `true`; looking at a
    // counter must not disturb what the next reader finds.
    Answer<std::int64_t> answer = state_.ReadCounter(request->name(), false);
    if (answer) response->set_value(*answer);
    LogOutcome(log_, "control ReadCounter name=" + request->name(), answer);
    return Finish(context, statusOf(answer));
}

grpc::ServerUnaryReactor* ControlService::Restart(grpc::CallbackServerContext* context,
                                                  const control::RestartRequest*,
                                                  control::RestartResponse*) {
    state_.Restart();
    if (log_) log_("control Restart: OK");
    return Finish(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* ControlService::RestartAfterNextSysStats(
    grpc::CallbackServerContext* context, const control::RestartAfterNextSysStatsRequest*,
    control::RestartAfterNextSysStatsResponse*) {
    state_.RestartAfterNextSysStats();
    if (log_) log_("control RestartAfterNextSysStats: OK");
    return Finish(context, grpc::Status::OK);
}

// Has no refusal to report: a pattern that matches nothing gives an empty list, OK and
// `counters=0` in the log.
grpc::ServerUnaryReactor* ControlService::ReadWithReset(
    grpc::CallbackServerContext* context, const control::ReadWithResetRequest* request,
    control::ReadWithResetResponse* response) {
    std::vector<NamedCounter> taken = state_.QueryCounters(request->pattern(), true);
    // Makes room once for the whole list; the protobuf call takes an int, hence the cast.
    response->mutable_counters()->Reserve(static_cast<int>(taken.size()));
    for (NamedCounter& counter : taken) {
        control::Counter* out = response->add_counters();
        // Only the names are moved out. The elements stay in `taken`, so its size is still right
        // for the log line below.
        out->set_name(std::move(counter.name));
        out->set_value(counter.value);
    }
    if (log_) {
        log_("control ReadWithReset pattern=" + request->pattern() +
             " counters=" + std::to_string(taken.size()) + ": OK");
    }
    return Finish(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* ControlService::FailAdds(grpc::CallbackServerContext* context,
                                                   const control::FailAddsRequest* request,
                                                   control::FailAddsResponse*) {
    // Starts out as success and is replaced only when the request is refused.
    Answer<void> answer;
    // The code arrives as a plain number from the wire, so it is checked before the cast to Code
    // below. A refused request never reaches the state, and a fault set earlier stays as it was.
    if (!IsErrorCode(request->code())) {
        answer = std::unexpected(Refusal{Code::kInvalidArgument,
                                         "not an error code: " + std::to_string(request->code())});
    } else {
        state_.FailAdds(static_cast<int>(request->count()),
                        Refusal{static_cast<Code>(request->code()), request->message()});
    }
    LogOutcome(log_,
               "control FailAdds count=" + std::to_string(request->count()) +
                   " code=" + std::to_string(request->code()) + " message=" + request->message(),
               answer);
    return Finish(context, statusOf(answer));
}

grpc::ServerUnaryReactor* ControlService::HoldStats(grpc::CallbackServerContext* context,
                                                    const control::HoldStatsRequest* request,
                                                    control::HoldStatsResponse*) {
    // Stays empty when the field is unset, which Hold takes as "until released". A set 0 is
    // different: calls are still queued, but fall due at once.
    std::optional<std::chrono::milliseconds> each;
    if (request->has_milliseconds()) each = std::chrono::milliseconds(request->milliseconds());
    statsHold_.Hold(each);
    if (log_) {
        // 250 is logged as `each=250ms`, an unset field as `each=until released`.
        log_("control HoldStats each=" +
             (each ? std::to_string(each->count()) + "ms" : std::string("until released")) +
             ": OK");
    }
    return Finish(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* ControlService::ReleaseStats(grpc::CallbackServerContext* context,
                                                       const control::ReleaseStatsRequest*,
                                                       control::ReleaseStatsResponse*) {
    // Release marks the waiting calls as due and wakes the waiter thread without waiting for them,
    // so this answer can arrive before those of the stats calls it lets go.
    statsHold_.Release();
    if (log_) log_("control ReleaseStats: OK");
    return Finish(context, grpc::Status::OK);
}

}  // namespace skerro::standin
