#include "storage/sentinel.h"

#include <algorithm>

#include "storage/connector.h"
#include "common/host_port.h"
#include "storage/logger.h"

namespace skerro::storage {
namespace {

using Clock = std::chrono::steady_clock;

bool isString(const Reply& reply) {
    return reply.type == ReplyType::kBulkString || reply.type == ReplyType::kSimpleString;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

Sentinels::Sentinels(std::shared_ptr<const Dialer> dialer, Options options)
    : dialer_(std::move(dialer)), options_(std::move(options)), order_(options_.addresses) {}

void Sentinels::Watch() {
    std::call_once(watching_, [this] {
        watcher_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
    });
}

void Sentinels::watch(std::stop_token stop) {
    while (true) {
        {
            std::unique_lock guard(lock_);
            stopped_.wait_for(guard, stop, kSentinelWatchPeriod, [] { return false; });
        }
        if (stop.stop_requested()) return;
        Result<std::string> address = MasterAddress();
        if (!address) continue;  // the Sentinels that failed are logged; connections fail too
        bool moved = false;
        {
            std::lock_guard guard(lock_);
            if (*address != master_ && *address != named_) {
                named_ = *address;
                changes_.fetch_add(1);
                moved = !master_.empty();
            }
        }
        if (moved) tellMoved();
    }
}

std::shared_ptr<void> Sentinels::OnMove(std::function<void()> moved) {
    std::lock_guard guard(movesLock_);
    auto at = moves_.insert(moves_.end(), std::move(moved));
    // The handle takes the listener out again; it may go on any thread.
    return std::shared_ptr<void>(nullptr, [this, at](void*) {
        std::lock_guard done(movesLock_);
        moves_.erase(at);
    });
}

void Sentinels::tellMoved() {
    std::lock_guard guard(movesLock_);
    for (const auto& moved : moves_) moved();
}

std::vector<std::string> Sentinels::Order() const {
    std::lock_guard guard(lock_);
    return order_;
}

Result<std::string> Sentinels::MasterAddress() {
    std::string failures;
    bool allUnknown = true;
    for (const std::string& sentinel : Order()) {
        Answer answer = ask(sentinel);
        if (answer.error) {
            failed(sentinel, *answer.error);
            allUnknown = false;
            failures += (failures.empty() ? "" : "; ") + sentinel + ": " + answer.error->message;
            continue;
        }
        answered(sentinel);
        if (answer.unknown) {
            failures += (failures.empty() ? "" : "; ") + sentinel + ": no such master";
            continue;
        }
        std::lock_guard guard(lock_);
        auto at = std::find(order_.begin(), order_.end(), sentinel);
        if (at != order_.end()) std::rotate(order_.begin(), at, at + 1);
        lastAnswer_ = {answer.address, sentinel};
        return answer.address;
    }
    if (allUnknown) {
        return Fail("sentinel: no sentinel knows a master named " + quoted(options_.master),
                    ErrorCode::kRefused);
    }
    return Fail("sentinel: no address for master " + quoted(options_.master) + ": " + failures,
                ErrorCode::kUnavailable);
}

Sentinels::Answer Sentinels::ask(const std::string& sentinel) const {
    const auto start = Clock::now();
    // A Sentinel that keeps the connection but sends nothing is cut off by the dialer's wait; the
    // reason is then a failed read, which says less than this.
    auto explained = [&](Error error) {
        if (Clock::now() - start >= kSentinelWait) {
            error.message = "no answer within " + std::to_string(kSentinelWait.count()) + "ms (" +
                            error.message + ")";
        }
        return Answer{.address = {}, .unknown = false, .error = std::move(error)};
    };
    Connector connector(dialer_, EndpointFor(sentinel, options_.password));
    Result<Connection> connection = connector.Open();
    if (!connection) return explained(std::move(connection).error());
    Result<Reply> reply =
        Call(*connection, {"SENTINEL", "get-master-addr-by-name", options_.master});
    if (!reply) return explained(std::move(reply).error());
    if (reply->type == ReplyType::kNull) return Answer{.address = {}, .unknown = true, .error = {}};
    if (reply->type == ReplyType::kError) {
        return Answer{
            .address = {}, .unknown = false, .error = Error(reply->text, ErrorCode::kRefused)};
    }
    const bool pair = reply->type == ReplyType::kArray && reply->elements.size() == 2 &&
                      isString(reply->elements[0]) && isString(reply->elements[1]);
    if (!pair) {
        return Answer{.address = {},
                      .unknown = false,
                      .error = Error("unexpected answer to SENTINEL get-master-addr-by-name")};
    }
    return Answer{.address = JoinHostPort(reply->elements[0].text, reply->elements[1].text),
                  .unknown = false,
                  .error = {}};
}

void Sentinels::Misnamed(const std::string& address) {
    std::lock_guard guard(lock_);
    if (lastAnswer_.first != address) return;
    auto at = std::find(order_.begin(), order_.end(), lastAnswer_.second);
    if (at != order_.end()) std::rotate(at, at + 1, order_.end());
}

void Sentinels::answered(const std::string& sentinel) {
    {
        std::lock_guard guard(lock_);
        if (failing_.erase(sentinel) == 0) return;
    }
    const logger::Field fields[] = {logger::Text("address", sentinel)};
    Diagnostics()->Log(logger::LogLevel::kInfo, "store sentinel answering again", fields);
}

void Sentinels::failed(const std::string& sentinel, const Error& error) {
    {
        std::lock_guard guard(lock_);
        if (!failing_.insert(sentinel).second) return;
    }
    // Logged once when it starts to fail: while the store is out of reach every new connection
    // asks every Sentinel.
    const logger::Field fields[] = {logger::Text("address", sentinel), logger::Err(error)};
    Diagnostics()->Log(logger::LogLevel::kError, "store sentinel unreachable", fields);
}

void Sentinels::Reached(const std::string& address) {
    std::string previous;
    bool moved = false;
    {
        std::lock_guard guard(lock_);
        if (master_ == address) {
            // A stale answer the watch took for a move is forgotten, so that a real one counts.
            named_ = address;
            return;
        }
        previous = std::exchange(master_, address);
        if (std::exchange(named_, address) != address) {
            changes_.fetch_add(1);
            moved = !previous.empty();
        }
    }
    if (moved) tellMoved();
    const logger::Field fields[] = {logger::Text("master", options_.master),
                                    logger::Text("address", address),
                                    logger::Text("previous", previous)};
    // The first time there is no previous address to name.
    const std::span<const logger::Field> shown(fields, previous.empty() ? 2 : 3);
    Diagnostics()->Log(logger::LogLevel::kInfo, "store master found", shown);
}

}  // namespace skerro::storage
