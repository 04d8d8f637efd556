/*
 * Answers proxy API calls from memory, out of a set of user emails and a map of traffic counters.
 * Each Start method wraps its work and the done callback in an action: with zero latency it runs
 * on the caller's thread before the method returns, otherwise it waits in a queue ordered by due
 * time until a network thread runs it. One lock guards the users, counters and uptime, another the
 * queue. Callbacks run with neither held, so they may start further calls.
 */
#include "tests/delivery/fake_proxy_api.h"

#include "delivery/vless/proxy/requests.h"

namespace skerro::delivery::vless {

namespace command = xray::app::proxyman::command;
namespace stats = xray::app::stats::command;

namespace {
constexpr int kNetworkThreads = 4;
}  // namespace

FakeProxyApi::FakeProxyApi(std::chrono::microseconds latency) : latency_(latency) {
    if (latency_.count() == 0) return;
    for (int i = 0; i < kNetworkThreads; ++i) network_.emplace_back([this] { deliver(); });
}

// The flag is set under the queue's lock so that no thread can miss it between testing its
// condition and going to sleep. Actions still queued are dropped, and their done callbacks are
// never called.
FakeProxyApi::~FakeProxyApi() {
    {
        std::lock_guard guard(queueLock_);
        ending_ = true;
    }
    queued_.notify_all();
}

void FakeProxyApi::StartAlterInbound(command::AlterInboundRequest request, AlterDone done) {
    // Both hooks see the request on the caller's thread, before any latency and before it is moved
    // into the action.
    if (beforeAlter) beforeAlter(request);
    const bool hangs = hangIf && hangIf(request);
    auto call = [this, request = std::move(request), done = std::move(done)] {
        done(alter(request));
    };
    if (!hangs) return later(std::move(call));
    std::lock_guard guard(lock_);
    // A hung call has changed nothing yet: the user is added or removed only when ReleaseHung runs
    // it.
    hung_.emplace_back(std::move(call));
}

void FakeProxyApi::ReleaseHung() {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard guard(lock_);
        // Taken out under the lock and run after it, because each call locks again in alter. A
        // call that hangs meanwhile waits for the next release.
        calls.swap(hung_);
    }
    for (auto& call : calls) call();
}

void FakeProxyApi::StartGetStats(stats::GetStatsRequest request, StatsDone done) {
    later([this, request = std::move(request), done = std::move(done)] { done(read(request)); });
}

void FakeProxyApi::StartQueryCounters(std::string pattern, CounterVisit visit, QueryDone done,
                                      Timeout) {
    later([this, pattern = std::move(pattern), visit = std::move(visit), done = std::move(done)] {
        stats::QueryStatsResponse response;
        {
            std::lock_guard guard(lock_);
            ++callsAnswered_;
            // Matches by substring, so an empty pattern selects every counter. Values are reported
            // without being reset.
            for (const auto& [name, value] : counters_) {
                if (name.find(pattern) == std::string::npos) continue;
                stats::Stat* stat = response.add_stat();
                stat->set_name(name);
                stat->set_value(value);
            }
        }
        const std::string bytes = response.SerializeAsString();
        // Cuts the serialized answer into small pieces so that fields straddle their borders: 20
        // bytes arrive as 7, 7 and 6. The pieces are views into bytes, which must outlive the
        // reading.
        constexpr std::size_t kPiece = 7;
        std::vector<std::string_view> pieces;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            pieces.push_back(std::string_view(bytes).substr(at, kPiece));
        }
        done(ReadCounterAnswer(pieces, visit));
    });
}

void FakeProxyApi::StartGetSysStats(SysStatsDone done, Timeout) {
    later([this, done = std::move(done)] {
        stats::SysStatsResponse response;
        {
            std::lock_guard guard(lock_);
            response.set_uptime(
                static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - started_)
                                               .count()));
            // The figures grow with the number of answered queries: the eighth gives 2
            // collections, 32768 bytes allocated, 512 mallocs and 480 frees.
            const std::uint64_t calls = ++callsAnswered_;
            response.set_numgc(static_cast<std::uint32_t>(calls / 4));
            response.set_totalalloc(calls * 4096);
            response.set_mallocs(calls * 64);
            response.set_frees(calls * 60);
        }
        // Fires once per request for it. The response is already filled, so it still describes the
        // run before the restart, and the lock is released because RestartInPlace takes it.
        if (restartAfterSysStats_.exchange(false)) RestartInPlace();
        done(std::move(response));
    });
}

void FakeProxyApi::WatchConnection(ConnectionChanged changed) {
    changed_ = std::move(changed);
    changed_(Connection::kUp);
}

void FakeProxyApi::Restart() {
    // State is wiped before the watcher hears of the loss, so whatever it does in response meets
    // an empty proxy.
    RestartInPlace();
    if (!changed_) return;
    changed_(Connection::kLost);
    changed_(Connection::kBack);
}

// Forgets users, counters, uptime and call count without telling the watcher.
void FakeProxyApi::RestartInPlace() {
    std::lock_guard guard(lock_);
    users_.clear();
    counters_.clear();
    started_ = std::chrono::steady_clock::now();
    callsAnswered_ = 0;
}

std::int64_t FakeProxyApi::ReadWithReset(const std::string& pattern) {
    std::lock_guard guard(lock_);
    std::int64_t taken = 0;
    for (auto& [name, value] : counters_) {
        if (name.find(pattern) == std::string::npos) continue;
        // Zeroes the counter but keeps its entry: counters of 3 and 5 give 8, and a second call
        // gives 0.
        taken += std::exchange(value, 0);
    }
    return taken;
}

void FakeProxyApi::SetUptime(std::chrono::seconds uptime) {
    std::lock_guard guard(lock_);
    started_ = std::chrono::steady_clock::now() - uptime;
}

void FakeProxyApi::later(std::function<void()> action) {
    if (latency_.count() == 0) return action();
    {
        std::lock_guard guard(queueLock_);
        due_.emplace(std::chrono::steady_clock::now() + latency_, std::move(action));
    }
    queued_.notify_one();
}

void FakeProxyApi::deliver() {
    std::unique_lock guard(queueLock_);
    while (true) {
        // Ending is checked before the queue, so a thread leaves even when actions are due.
        queued_.wait(guard, [this] { return ending_ || !due_.empty(); });
        if (ending_) return;
        auto first = due_.begin();
        // A copy: the element may go while this waits.
        if (const auto due = first->first; std::chrono::steady_clock::now() < due) {
            // Wakes early for a new action or the end. Either way the loop looks at the queue
            // afresh, as another thread may have taken this entry.
            queued_.wait_until(guard, due);
            continue;
        }
        std::function<void()> action = std::move(first->second);
        due_.erase(first);
        // Unlocked while the action runs, so other threads can deliver at the same time and the
        // action itself can queue more.
        guard.unlock();
        action();
        guard.lock();
    }
}

Status FakeProxyApi::alter(const command::AlterInboundRequest& request) {
    std::lock_guard guard(lock_);
    const auto& operation = request.operation();
    if (operation.type() == "xray.app.proxyman.command.AddUserOperation") {
        command::AddUserOperation add;
        add.ParseFromString(operation.value());
        if (!users_.insert(add.user().email()).second) {
            return Fail("already exists", ErrorCode::kAlreadyExists);
        }
        return {};
    }
    // Any operation type other than an add is parsed as a removal. Counters are left alone by
    // both.
    command::RemoveUserOperation remove;
    remove.ParseFromString(operation.value());
    if (users_.erase(remove.email()) == 0) return Fail("not found", ErrorCode::kNotFound);
    return {};
}

Result<stats::GetStatsResponse> FakeProxyApi::read(const stats::GetStatsRequest& request) {
    std::lock_guard guard(lock_);
    auto counter = counters_.find(request.name());
    if (counter == counters_.end()) {
        return Fail(request.name() + " not found", ErrorCode::kNotFound);
    }
    stats::GetStatsResponse response;
    response.mutable_stat()->set_name(request.name());
    response.mutable_stat()->set_value(counter->second);
    // The response already carries the value from before the reset. The entry stays, so the next
    // read finds 0 instead of failing with kNotFound.
    if (request.reset()) counter->second = 0;
    return response;
}

void FakeProxyApi::AddTraffic(const std::string& email, std::int64_t bytes) {
    std::lock_guard guard(lock_);
    // The amount goes to both directions, so 1 MiB here raises UnreadBytes by 2 MiB. A missing
    // counter starts from zero, whether or not the user was added.
    counters_[UplinkCounter(email)] += bytes;
    counters_[DownlinkCounter(email)] += bytes;
}

bool FakeProxyApi::HasUser(const std::string& email) const {
    std::lock_guard guard(lock_);
    return users_.contains(email);
}

std::int64_t FakeProxyApi::UnreadBytes() const {
    std::lock_guard guard(lock_);
    std::int64_t total = 0;
    for (const auto& [name, bytes] : counters_) total += bytes;
    return total;
}

}  // namespace skerro::delivery::vless
