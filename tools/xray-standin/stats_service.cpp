/*
 * Answers the three statistics calls of the proxy API from the shared State. The public overrides
 * only pair the raw request with a private method and pass both to serve, which either refuses at
 * once or gives the work to the hold. The private methods then follow one sequence: copy the
 * bytes, decode them, ask State, record the call, fill the response and log. Their answer starts
 * as a decoding refusal that a successful parse replaces, so a malformed request changes no
 * counter yet is still recorded.
 */
#include "tools/xray-standin/stats_service.h"

#include "tools/xray-standin/service_support.h"

namespace skerro::standin {

namespace stats = xray::app::stats::command;

namespace {

// What a Go gRPC server answers for a service it does not serve.
constexpr std::string_view kNoStatsService = "unknown service xray.app.stats.command.StatsService";

// "GetStats" of "/xray.app.stats.command.StatsService/GetStats".
std::string methodName(std::string_view method) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name comes back.
    return std::string(method.substr(method.rfind('/') + 1));
}

}  // namespace

grpc::ServerUnaryReactor* StatsService::GetStats(grpc::CallbackServerContext* context,
                                                 const grpc::ByteBuffer* request,
                                                 grpc::ByteBuffer* response) {
    // serve uses the name given here only when it refuses the call; getStats records under the
    // same constant itself, so the two must agree.
    return serve(context, kGetStatsMethod, *request,
                 [this, request, response] { return getStats(*request, *response); });
}

grpc::ServerUnaryReactor* StatsService::QueryStats(grpc::CallbackServerContext* context,
                                                   const grpc::ByteBuffer* request,
                                                   grpc::ByteBuffer* response) {
    return serve(context, kQueryStatsMethod, *request,
                 [this, request, response] { return queryStats(*request, *response); });
}

grpc::ServerUnaryReactor* StatsService::GetSysStats(grpc::CallbackServerContext* context,
                                                    const grpc::ByteBuffer* request,
                                                    grpc::ByteBuffer* response) {
    return serve(context, kGetSysStatsMethod, *request,
                 [this, request, response] { return getSysStats(*request, *response); });
}

grpc::ServerUnaryReactor* StatsService::serve(grpc::CallbackServerContext* context,
                                              std::string_view method,
                                              const grpc::ByteBuffer& request,
                                              std::function<grpc::Status()> carryOut) {
    // The context owns this reactor, so nothing here frees it. It must be finished exactly once,
    // by the refusal below or by the held closure.
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    // This refusal bypasses the hold and never decodes the request, so even malformed bytes get
    // UNIMPLEMENTED.
    if (serving_ == StatsServing::kAbsent) {
        Answer<void> refused =
            std::unexpected(Refusal{Code::kUnimplemented, std::string(kNoStatsService)});
        grpc::Status status = StatusOf(refused.error());
        state_.Record(RecordedCall{std::string(method), BytesOf(request), status.error_code(),
                                   status.error_message()});
        LogOutcome(log_, methodName(method), refused);
        // Last, because the request may be gone once the call finishes, and its bytes are read for
        // the record.
        reactor->Finish(status);
        return reactor;
    }
    // The request and the response live until the reactor finishes, however long the hold.
    hold_.Run([reactor, carryOut = std::move(carryOut)] { reactor->Finish(carryOut()); });
    // gRPC accepts a reactor that is already finished as well as one finished later, so the hold
    // may run the closure at either time.
    return reactor;
}

grpc::Status StatsService::getStats(const grpc::ByteBuffer& request, grpc::ByteBuffer& response) {
    std::string bytes = BytesOf(request);
    stats::GetStatsRequest decoded;
    std::string what = "GetStats";
    Answer<std::int64_t> answer =
        std::unexpected(Refusal{Code::kInvalidArgument, "cannot decode GetStatsRequest"});
    // Empty bytes parse as a message with default fields, so an empty request still reaches
    // ReadCounter, with an empty name and no reset.
    if (decoded.ParseFromString(bytes)) {
        what += " name=" + decoded.name() + (decoded.reset() ? " reset" : "");
        // A reset takes effect here, before the reply leaves: a counter at 500 is answered as 500
        // and then stands at 0, even if the caller never gets the reply.
        answer = state_.ReadCounter(decoded.name(), decoded.reset());
    }
    grpc::Status status = answer ? grpc::Status::OK : StatusOf(answer.error());
    // Recorded before the answer leaves, so that a caller that got it finds the call recorded.
    state_.Record(RecordedCall{std::string(kGetStatsMethod), std::move(bytes), status.error_code(),
                               status.error_message()});
    if (answer) {
        what += " value=" + std::to_string(*answer);
        stats::GetStatsResponse reply;
        // The decoded message owns its name, which therefore stays valid after the bytes were
        // moved into the record.
        reply.mutable_stat()->set_name(decoded.name());
        reply.mutable_stat()->set_value(*answer);
        response = BufferOf(reply);
    }
    LogOutcome(log_, what, answer);
    return status;
}

grpc::Status StatsService::queryStats(const grpc::ByteBuffer& request, grpc::ByteBuffer& response) {
    std::string bytes = BytesOf(request);
    stats::QueryStatsRequest decoded;
    std::string what = "QueryStats";
    Answer<std::vector<NamedCounter>> answer =
        std::unexpected(Refusal{Code::kInvalidArgument, "cannot decode QueryStatsRequest"});
    if (decoded.ParseFromString(bytes)) {
        what += " pattern=" + decoded.pattern() + (decoded.reset() ? " reset" : "");
        // Every name contains the empty pattern, so an empty request lists all counters, and an
        // empty pattern with reset zeroes them all. State refuses nothing here; a failed decode is
        // the one source of an error status.
        answer = state_.QueryCounters(decoded.pattern(), decoded.reset());
    }
    grpc::Status status = answer ? grpc::Status::OK : StatusOf(answer.error());
    state_.Record(RecordedCall{std::string(kQueryStatsMethod), std::move(bytes),
                               status.error_code(), status.error_message()});
    if (answer) {
        // Counted now because the list is emptied before the log line is written, where its size
        // would read 0.
        what += " counters=" + std::to_string(answer->size());
        stats::QueryStatsResponse reply;
        reply.mutable_stat()->Reserve(static_cast<int>(answer->size()));
        for (NamedCounter& counter : *answer) {
            stats::Stat* stat = reply.add_stat();
            // Moved so that a large answer does not hold each name twice; the entry's name must
            // not be read after this.
            stat->set_name(std::move(counter.name));
            stat->set_value(counter.value);
        }
        *answer = {};  // freed before the answer is encoded: a full one runs to tens of megabytes
        response = BufferOf(reply);
    }
    LogOutcome(log_, what, answer);
    return status;
}

grpc::Status StatsService::getSysStats(const grpc::ByteBuffer& request,
                                       grpc::ByteBuffer& response) {
    std::string bytes = BytesOf(request);
    stats::SysStatsRequest decoded;
    Answer<SysFigures> answer =
        std::unexpected(Refusal{Code::kInvalidArgument, "cannot decode SysStatsRequest"});
    // An armed restart happens inside this call, after the figures are read, so the reply
    // describes the run that just ended. The record made below survives, since a restart keeps
    // recorded calls. A request that fails to decode leaves the restart armed.
    if (decoded.ParseFromString(bytes)) answer = state_.SysStats();
    grpc::Status status = answer ? grpc::Status::OK : StatusOf(answer.error());
    state_.Record(RecordedCall{std::string(kGetSysStatsMethod), std::move(bytes),
                               status.error_code(), status.error_message()});
    std::string what = "GetSysStats";
    if (answer) {
        what += " uptime=" + std::to_string(answer->uptime) +
                " mallocs=" + std::to_string(answer->mallocs);
        stats::SysStatsResponse reply;
        // Each figure is copied by hand; one left out would reach the caller as 0,
        // indistinguishable from a real zero.
        reply.set_numgoroutine(answer->numGoroutine);
        reply.set_numgc(answer->numGC);
        reply.set_alloc(answer->alloc);
        reply.set_totalalloc(answer->totalAlloc);
        reply.set_sys(answer->sys);
        reply.set_mallocs(answer->mallocs);
        reply.set_frees(answer->frees);
        reply.set_liveobjects(answer->liveObjects);
        reply.set_pausetotalns(answer->pauseTotalNs);
        reply.set_uptime(answer->uptime);
        response = BufferOf(reply);
    }
    LogOutcome(log_, what, answer);
    return status;
}

}  // namespace skerro::standin
