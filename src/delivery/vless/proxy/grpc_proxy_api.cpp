#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <climits>
#include <thread>
#include <vector>

#include "delivery/vless/proxy/connection_tracker.h"
#include "delivery/vless/proxy/endpoint_ports.h"
#include "delivery/vless/proxy/library_log.h"
#include "delivery/vless/proxy/proxy_api.h"
#include "delivery/vless/proxy/rpc_error.h"
#include "xray/app/proxyman/command/command.grpc.pb.h"
#include "xray/app/stats/command/command.grpc.pb.h"

namespace skerro::delivery::vless {
namespace {

namespace command = xray::app::proxyman::command;
namespace stats = xray::app::stats::command;

// A restarted proxy is found again within this time, and its users are added back then; the
// library's own limit is two minutes. A proxy that stays down costs one connection attempt per
// period, which is nothing.
constexpr int kMaxReconnectBackoffMs = 1'000;
// A channel left idle between cycles would drop its connection after the library's 30 minutes,
// which the watcher could not tell from a proxy that went away: it is kept connected.
constexpr int kClientIdleTimeoutMs = INT_MAX;
// How long the watcher waits for a change before it looks whether it is to stop.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);
// Threads that drive the calls and run their completions.
constexpr int kPollers = 2;
// How long the call that asks a failing channel for its last error may wait: it fails at once
// while the channel is in failure, and waits only when the channel tries again meanwhile.
constexpr auto kLossProbePatience = std::chrono::seconds(1);

// One call in flight: what it owns until its completion has run. The completion queue hands it
// back as its tag when the answer is in.
class PendingCall {
public:
    virtual ~PendingCall() = default;
    virtual void Complete() = 0;
};

template <typename Request, typename Response, typename Done>
class Call final : public PendingCall {
public:
    Call(Request request, Done done) : request_(std::move(request)), done_(std::move(done)) {}

    grpc::ClientContext context;  // no deadline, fail fast
    Request request_;
    Response response;
    grpc::Status status;

    void Complete() override {
        if (!status.ok()) {
            done_(std::unexpected(RpcError(status)));
        } else if constexpr (std::is_same_v<Response, command::AlterInboundResponse>) {
            done_({});
        } else {
            done_(std::move(response));
        }
    }

private:
    Done done_;
};

using AlterCall =
    Call<command::AlterInboundRequest, command::AlterInboundResponse, ProxyApi::AlterDone>;
using StatsCall = Call<stats::GetStatsRequest, stats::GetStatsResponse, ProxyApi::StatsDone>;
using SysStatsCall = Call<stats::SysStatsRequest, stats::SysStatsResponse, ProxyApi::SysStatsDone>;

constexpr const char* kQueryStatsMethod = "/xray.app.stats.command.StatsService/QueryStats";

// A query of counters through the generic API, whose answer comes as the bytes received: read
// from them counter by counter (ReadCounterAnswer), so that no message object is made per
// counter.
class CounterQuery final : public PendingCall {
public:
    CounterQuery(CounterVisit visit, ProxyApi::QueryDone done)
        : visit_(std::move(visit)), done_(std::move(done)) {}

    grpc::ClientContext context;  // no deadline, fail fast
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer answer;
    grpc::Status status;

    void Complete() override {
        if (!status.ok()) return done_(std::unexpected(RpcError(status)));
        // The slices hold the received bytes as they came, without a copy.
        std::vector<grpc::Slice> slices;
        if (!answer.Dump(&slices).ok()) return done_(Fail("the counters' answer cannot be read"));
        answer.Clear();
        std::vector<std::string_view> pieces;
        pieces.reserve(slices.size());
        for (const grpc::Slice& slice : slices) {
            pieces.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
        }
        done_(ReadCounterAnswer(pieces, visit_));
    }

private:
    CounterVisit visit_;
    ProxyApi::QueryDone done_;
};

// The calls on the asynchronous API with a completion queue of its own, drained by a few
// threads of its own.
class GrpcProxyApi final : public ProxyApi {
public:
    explicit GrpcProxyApi(std::shared_ptr<grpc::Channel> channel)
        : channel_(std::move(channel)),
          stats_(stats::StatsService::NewStub(channel_)),
          handler_(command::HandlerService::NewStub(channel_)),
          generic_(channel_) {
        for (int i = 0; i < kPollers; ++i) pollers_.emplace_back([this] { poll(); });
    }

    ~GrpcProxyApi() override {
        StopWatching();
        // The pollers end once the queue has handed out every completion.
        queue_.Shutdown();
    }

    void WatchConnection(ConnectionChanged changed) override {
        watcher_ = std::jthread(
            [this, changed = std::move(changed)](std::stop_token stop) { watch(changed, stop); });
    }

    void StopWatching() override {
        watcher_.request_stop();
        if (watcher_.joinable()) watcher_.join();
    }

    std::string LossReason() const override { return lossReason_; }

    void StartAlterInbound(command::AlterInboundRequest request, AlterDone done) override {
        auto* call = new AlterCall(std::move(request), std::move(done));
        handler_->AsyncAlterInbound(&call->context, call->request_, &queue_)
            ->Finish(&call->response, &call->status, call);
    }

    void StartGetStats(stats::GetStatsRequest request, StatsDone done) override {
        auto* call = new StatsCall(std::move(request), std::move(done));
        stats_->AsyncGetStats(&call->context, call->request_, &queue_)
            ->Finish(&call->response, &call->status, call);
    }

    void StartQueryCounters(std::string pattern, CounterVisit visit, QueryDone done,
                            Timeout timeout) override {
        stats::QueryStatsRequest request;
        request.set_pattern(std::move(pattern));
        request.set_reset(false);
        grpc::Slice bytes(request.SerializeAsString());
        const grpc::ByteBuffer requestBuffer(&bytes, 1);
        auto* call = new CounterQuery(std::move(visit), std::move(done));
        limit(call->context, timeout);
        call->reader =
            generic_.PrepareUnaryCall(&call->context, kQueryStatsMethod, requestBuffer, &queue_);
        call->reader->StartCall();
        call->reader->Finish(&call->answer, &call->status, call);
    }

    void StartGetSysStats(SysStatsDone done, Timeout timeout) override {
        auto* call = new SysStatsCall({}, std::move(done));
        limit(call->context, timeout);
        stats_->AsyncGetSysStats(&call->context, call->request_, &queue_)
            ->Finish(&call->response, &call->status, call);
    }

private:
    static void limit(grpc::ClientContext& context, Timeout timeout) {
        if (timeout.count() > 0) context.set_deadline(std::chrono::system_clock::now() + timeout);
    }

    // Follows the channel's state, with no call to the proxy: the library's own reconnection,
    // with its bounded backoff, finds the proxy again. A channel that went idle after a loss is
    // asked to connect again at once.
    void watch(const ConnectionChanged& changed, const std::stop_token& stop) {
        ConnectionTracker tracker;
        grpc_connectivity_state state = channel_->GetState(true);
        while (!stop.stop_requested()) {
            if (auto change = tracker.See(state)) {
                if (*change == Connection::kLost) lossReason_ = lossReasonIn(state);
                changed(*change);
            }
            channel_->WaitForStateChange(state, std::chrono::system_clock::now() + kWatchPeriod);
            state = channel_->GetState(true);
        }
    }

    // A channel in failure fails a call at once with its last error (a refusal, a peer that is
    // no HTTP/2 server, a handshake that timed out), which nothing else of the library's API
    // tells: a call that the proxy never sees asks for it. A connection that was dropped has
    // no error of its own yet.
    std::string lossReasonIn(grpc_connectivity_state state) {
        if (state != GRPC_CHANNEL_TRANSIENT_FAILURE) return "the connection was closed";
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + kLossProbePatience);
        stats::SysStatsRequest request;
        stats::SysStatsResponse response;
        const grpc::Status status = stats_->GetSysStats(&context, request, &response);
        if (status.ok()) return "the connection was closed, and is back";
        return RpcError(status).message;
    }

    void poll() {
        void* tag = nullptr;
        bool ok = false;
        // Finish always completes, with the call's status; `ok` says nothing more for it.
        while (queue_.Next(&tag, &ok)) {
            std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(tag));
            call->Complete();
        }
    }

    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<stats::StatsService::Stub> stats_;
    std::unique_ptr<command::HandlerService::Stub> handler_;
    grpc::GenericStub generic_;
    grpc::CompletionQueue queue_;
    std::vector<std::jthread> pollers_;  // after the queue: they use it
    std::jthread watcher_;
    std::string lossReason_;  // written and read on the watcher's thread only
};

}  // namespace

Result<std::unique_ptr<ProxyApi>> NewGrpcProxyApi(const std::string& endpoint) {
    SKERRO_TRY(CheckEndpointPorts(endpoint));
    // Debian builds the library's mutexes in their debugging form, which keeps a graph of every
    // lock order in the process to find deadlocks: a cost on every call, for a check meant for
    // the library's own tests.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
    arguments.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, kClientIdleTimeoutMs);
    // The library would otherwise send the calls through whatever http_proxy, https_proxy or
    // grpc_proxy the environment names, loopback included: the users' UUIDs are their
    // credentials, and the calls are cleartext.
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // A query of every user's counters answers some 75 bytes a counter, past the library's 4 MiB
    // at tens of thousands of users: 15 MB at 100,000.
    arguments.SetMaxReceiveMessageSize(-1);
    LibraryErrors reasons;
    auto channel =
        grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), arguments);
    // For a target it cannot use, the library hands back a channel on which every call fails
    // at once; such a channel is born failed, where a usable one starts idle.
    if (channel == nullptr || channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        if (!reasons.Text().empty()) return Fail(reasons.Text());
        return Fail("cannot make a channel to \"" + endpoint + "\"");
    }
    return std::make_unique<GrpcProxyApi>(std::move(channel));
}

}  // namespace skerro::delivery::vless
