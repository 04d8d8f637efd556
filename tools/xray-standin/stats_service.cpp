#include "tools/xray-standin/stats_service.h"

#include "tools/xray-standin/service_support.h"

namespace skerro::standin {

namespace stats = xray::app::stats::command;

grpc::ServerUnaryReactor* StatsService::GetStats(grpc::CallbackServerContext* context,
                                                 const grpc::ByteBuffer* request,
                                                 grpc::ByteBuffer* response) {
    std::string bytes = BytesOf(*request);
    stats::GetStatsRequest decoded;
    std::string what = "GetStats";
    Answer<std::int64_t> answer =
        std::unexpected(Refusal{Code::kInvalidArgument, "cannot decode GetStatsRequest"});
    if (decoded.ParseFromString(bytes)) {
        what += " name=" + decoded.name() + (decoded.reset() ? " reset" : "");
        answer = state_.ReadCounter(decoded.name(), decoded.reset());
    }
    grpc::Status status = answer ? grpc::Status::OK : StatusOf(answer.error());
    // Recorded before the answer leaves, so that a caller that got it finds the call recorded.
    state_.Record(RecordedCall{std::string(kGetStatsMethod), std::move(bytes), status.error_code(),
                               status.error_message()});
    if (answer) {
        what += " value=" + std::to_string(*answer);
        stats::GetStatsResponse reply;
        reply.mutable_stat()->set_name(decoded.name());
        reply.mutable_stat()->set_value(*answer);
        *response = BufferOf(reply);
    }
    LogOutcome(log_, what, answer);
    return Finish(context, status);
}

}  // namespace skerro::standin
