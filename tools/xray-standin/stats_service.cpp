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

grpc::ServerUnaryReactor* StatsService::QueryStats(grpc::CallbackServerContext* context,
                                                   const grpc::ByteBuffer* request,
                                                   grpc::ByteBuffer* response) {
    std::string bytes = BytesOf(*request);
    stats::QueryStatsRequest decoded;
    std::string what = "QueryStats";
    Answer<std::vector<NamedCounter>> answer =
        std::unexpected(Refusal{Code::kInvalidArgument, "cannot decode QueryStatsRequest"});
    if (decoded.ParseFromString(bytes)) {
        what += " pattern=" + decoded.pattern() + (decoded.reset() ? " reset" : "");
        answer = state_.QueryCounters(decoded.pattern(), decoded.reset());
    }
    grpc::Status status = answer ? grpc::Status::OK : StatusOf(answer.error());
    state_.Record(RecordedCall{std::string(kQueryStatsMethod), std::move(bytes),
                               status.error_code(), status.error_message()});
    if (answer) {
        what += " counters=" + std::to_string(answer->size());
        stats::QueryStatsResponse reply;
        reply.mutable_stat()->Reserve(static_cast<int>(answer->size()));
        for (NamedCounter& counter : *answer) {
            stats::Stat* stat = reply.add_stat();
            stat->set_name(std::move(counter.name));
            stat->set_value(counter.value);
        }
        *response = BufferOf(reply);
    }
    LogOutcome(log_, what, answer);
    return Finish(context, status);
}

grpc::ServerUnaryReactor* StatsService::GetSysStats(grpc::CallbackServerContext* context,
                                                    const grpc::ByteBuffer* request,
                                                    grpc::ByteBuffer* response) {
    std::string bytes = BytesOf(*request);
    stats::SysStatsRequest decoded;
    Answer<std::uint32_t> answer =
        std::unexpected(Refusal{Code::kInvalidArgument, "cannot decode SysStatsRequest"});
    if (decoded.ParseFromString(bytes)) answer = state_.UptimeSeconds();
    grpc::Status status = answer ? grpc::Status::OK : StatusOf(answer.error());
    state_.Record(RecordedCall{std::string(kGetSysStatsMethod), std::move(bytes),
                               status.error_code(), status.error_message()});
    std::string what = "GetSysStats";
    if (answer) {
        what += " uptime=" + std::to_string(*answer);
        stats::SysStatsResponse reply;
        reply.set_uptime(*answer);
        *response = BufferOf(reply);
    }
    LogOutcome(log_, what, answer);
    return Finish(context, status);
}

}  // namespace skerro::standin
