#include "storage/sentinel.h"

#include <sys/socket.h>

#include <charconv>
#include <future>
#include <thread>

#include "storage/command_writer.h"
#include "storage/connector.h"
#include "common/host_port.h"
#include "storage/logger.h"
#include "storage/retry.h"
#include "common/stoppable_sleep.h"

namespace skerro::storage {
namespace {

using Clock = std::chrono::steady_clock;

// The channel on which a Sentinel announces that a master moved: "<name> <old ip> <old port>
// <new ip> <new port>".
constexpr std::string_view kSwitchChannel = "+switch-master";
// Times the Sentinels are asked for the master before a new connection fails: enough to pass
// over a moment in which they still name a master that has just gone.
constexpr int kMasterLookups = 3;

bool isString(const Reply& reply) {
    return reply.type == ReplyType::kBulkString || reply.type == ReplyType::kSimpleString;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The "config-epoch" of a SENTINEL MASTER answer: a map in RESP3, a flat list in RESP2. None
// when it is refused or has none.
std::optional<std::int64_t> epochIn(const Reply& master) {
    if (!master.IsAggregate()) return std::nullopt;
    for (std::size_t i = 0; i + 1 < master.elements.size(); i += 2) {
        if (master.elements[i].text != "config-epoch") continue;
        const Reply& value = master.elements[i + 1];
        if (value.type == ReplyType::kInteger) return value.integer;
        std::int64_t epoch = 0;
        const std::string& text = value.text;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), epoch);
        if (ec == std::errc() && end == text.data() + text.size()) return epoch;
        return std::nullopt;
    }
    return std::nullopt;
}

// Whether a published message announces a move of the master named `master`.
bool announcesMove(const Reply& reply, const std::string& master) {
    if (!reply.IsAggregate() || reply.elements.size() != 3) return false;
    if (reply.elements[0].text != "message" || reply.elements[1].text != kSwitchChannel) {
        return false;
    }
    const std::string& payload = reply.elements[2].text;
    return payload.starts_with(master) && payload.size() > master.size() &&
           payload[master.size()] == ' ';
}

}  // namespace

Sentinels::Sentinels(std::shared_ptr<const Dialer> dialer, Options options)
    : dialer_(std::move(dialer)),
      options_(std::move(options)),
      log_(std::make_shared<const Logger>(options_.logger)) {}

Sentinels::~Sentinels() {
    // Every thread is told first, so that they end together rather than one after another.
    for (std::jthread& thread : threads_) thread.request_stop();
}

void Sentinels::Watch() {
    std::call_once(watching_, [this] {
        threads_.emplace_back([this](std::stop_token stop) { watch(std::move(stop)); });
        for (const std::string& sentinel : options_.addresses) {
            threads_.emplace_back(
                [this, sentinel](std::stop_token stop) { listen(sentinel, std::move(stop)); });
        }
    });
}

void Sentinels::wake() {
    {
        std::lock_guard guard(lock_);
        woken_ = true;
    }
    wakeUp_.notify_all();
}

void Sentinels::watch(std::stop_token stop) {
    while (true) {
        {
            std::unique_lock guard(lock_);
            wakeUp_.wait_for(guard, stop, kSentinelWatchPeriod, [&] { return woken_; });
            woken_ = false;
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
        if (moved) tellMoved(*address);
    }
}

void Sentinels::listen(const std::string& sentinel, std::stop_token stop) {
    std::mutex heldLock;
    int held = -1;  // the subscribed socket, while there is one
    std::stop_callback ending(stop, [&] {
        std::lock_guard guard(heldLock);
        if (held >= 0) ::shutdown(held, SHUT_RDWR);
    });
    std::string subscribe;
    const std::string_view args[] = {"SUBSCRIBE", kSwitchChannel};
    AppendCommand(subscribe, args);
    for (int attempt = 1; !stop.stop_requested(); ++attempt) {
        Result<Connection> opened = OpenGreeted(*dialer_, EndpointFor(sentinel, options_.password));
        std::size_t sent = 0;
        if (opened && opened->Send(subscribe, sent)) {
            Connection& connection = *opened;
            {
                std::lock_guard guard(heldLock);
                held = connection.Fd();
            }
            if (stop.stop_requested()) break;
            // The confirmation came within the dialer's bounds; a message may be long in coming.
            bool confirmed = false;
            while (!stop.stop_requested()) {
                Result<Reply> reply = connection.Receive();
                if (!reply) break;
                if (!confirmed && reply->IsAggregate() && !reply->elements.empty() &&
                    reply->elements[0].text == "subscribe") {
                    confirmed = true;
                    attempt = 0;
                    connection.WaitWithoutLimit();
                    // A move announced while nobody listened is looked for now.
                    wake();
                    continue;
                }
                if (announcesMove(*reply, options_.master)) wake();
            }
            std::lock_guard guard(heldLock);
            held = -1;
        }
        // Unreachable Sentinels are logged by the lookups; here they are tried again in a while.
        SleepFor(RetryBackoff(std::max(attempt, 1)), stop);
    }
}

Result<Sentinels::MasterConnection> Sentinels::OpenMaster(
    const std::function<Result<Connection>(std::string_view address)>& open) {
    Error last;
    for (int lookup = 1; lookup <= kMasterLookups; ++lookup) {
        if (lookup > 1) std::this_thread::sleep_for(RetryBackoff(lookup - 1));
        // A move counted from here on makes what the Sentinels are about to say stale.
        const std::uint64_t moves = MasterChanges();
        Result<std::string> address = MasterAddress();
        if (!address) {
            if (address.error().code == ErrorCode::kRefused) {
                return std::unexpected(address.error());
            }
            last = std::move(address).error();
            continue;
        }
        Result<Connection> connection = open(*address);
        if (!connection) {
            // A password the master refuses stays refused; a server still loading does not.
            if (!IsRetryable(connection.error())) return std::unexpected(connection.error());
            last = std::move(connection).error();
            continue;
        }
        Result<Reply> role = Call(*connection, {"ROLE"});
        if (!role) {
            last = std::move(role).error();
            continue;
        }
        // A user that may not ask the role cannot tell a master from a replica.
        if (role->type == ReplyType::kError) {
            return Fail("redis: ROLE refused by " + *address + ": " + role->text,
                        ErrorCode::kRefused);
        }
        const bool named = role->IsAggregate() && !role->elements.empty();
        const std::string what = named ? role->elements[0].text : role->text;
        if (what != "master") {
            last = Error(*address + " is no master (role " + what + ")");
            continue;
        }
        if (!Reached(*address, moves)) {
            last = Error(*address + " is no longer the master the Sentinels name");
            continue;
        }
        // Once the store is in use, a failover is looked for between connections too.
        Watch();
        return MasterConnection{.connection = *std::move(connection),
                                .address = *std::move(address)};
    }
    return Fail("redis: master \"" + Master() + "\" not reached: " + last.message,
                ErrorCode::kUnavailable);
}

std::shared_ptr<void> Sentinels::OnMove(std::function<void(const std::string&)> moved) {
    std::lock_guard guard(movesLock_);
    auto at = moves_.insert(moves_.end(), std::move(moved));
    // The handle takes the listener out again; it may go on any thread.
    return std::shared_ptr<void>(nullptr, [this, at](void*) {
        std::lock_guard done(movesLock_);
        moves_.erase(at);
    });
}

void Sentinels::tellMoved(const std::string& address) {
    std::lock_guard guard(movesLock_);
    for (const auto& moved : moves_) moved(address);
}

Result<std::string> Sentinels::MasterAddress() {
    // Each is asked on a thread of its own, so that a silent one costs its wait once, not in
    // turn with the others.
    std::vector<std::future<Answer>> asked;
    asked.reserve(options_.addresses.size());
    for (const std::string& sentinel : options_.addresses) {
        asked.push_back(
            std::async(std::launch::async, [this, &sentinel] { return ask(sentinel); }));
    }
    std::string failures;
    bool allUnknown = true;
    std::vector<SentinelView> views;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const std::string& sentinel = options_.addresses[i];
        Answer answer = asked[i].get();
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
        views.push_back({sentinel, std::move(answer.address), answer.epoch});
    }
    if (!views.empty()) {
        std::string chosen = ChooseMaster(views);
        judge(views, chosen);
        return chosen;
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
        return Answer{.address = {}, .epoch = {}, .unknown = false, .error = std::move(error)};
    };
    Result<Connection> connection = OpenGreeted(*dialer_, EndpointFor(sentinel, options_.password));
    if (!connection) return explained(std::move(connection).error());
    // Both questions in one write: the address, and the epoch under which the Sentinel learnt it.
    std::string questions;
    const std::string_view address[] = {"SENTINEL", "get-master-addr-by-name", options_.master};
    const std::string_view master[] = {"SENTINEL", "MASTER", options_.master};
    AppendCommand(questions, address);
    AppendCommand(questions, master);
    std::size_t sent = 0;
    if (auto written = connection->Send(questions, sent); !written) {
        return explained(std::move(written).error());
    }
    Result<Reply> named = connection->Receive();
    if (!named) return explained(std::move(named).error());
    Result<Reply> epoch = connection->Receive();
    if (!epoch) return explained(std::move(epoch).error());
    if (named->type == ReplyType::kNull) {
        return Answer{.address = {}, .epoch = {}, .unknown = true, .error = {}};
    }
    if (named->type == ReplyType::kError) {
        return Answer{.address = {},
                      .epoch = {},
                      .unknown = false,
                      .error = Error(named->text, ErrorCode::kRefused)};
    }
    const bool pair = named->type == ReplyType::kArray && named->elements.size() == 2 &&
                      isString(named->elements[0]) && isString(named->elements[1]);
    if (!pair) {
        return Answer{.address = {},
                      .epoch = {},
                      .unknown = false,
                      .error = Error("unexpected answer to SENTINEL get-master-addr-by-name")};
    }
    return Answer{.address = JoinHostPort(named->elements[0].text, named->elements[1].text),
                  .epoch = epochIn(*epoch),
                  .unknown = false,
                  .error = {}};
}

void Sentinels::judge(const std::vector<SentinelView>& views, const std::string& chosen) {
    const auto now = Clock::now();
    std::vector<SentinelView> started;  // disagreements reported now
    std::vector<std::string> ended;     // Sentinels that agree again after one was reported
    bool changed = false;
    std::optional<std::string> reason;
    {
        std::lock_guard guard(lock_);
        for (const SentinelView& view : views) {
            auto at = dissent_.find(view.sentinel);
            if (view.address == chosen) {
                if (at == dissent_.end()) continue;
                if (at->second.reported) {
                    ended.push_back(view.sentinel);
                    changed = true;
                }
                dissent_.erase(at);
                continue;
            }
            if (at == dissent_.end() || at->second.named != view.address) {
                // A new disagreement: another address than before counts afresh.
                changed = changed || (at != dissent_.end() && at->second.reported);
                dissent_[view.sentinel] = Dissent{.named = view.address, .since = now};
                continue;
            }
            if (!at->second.reported && now - at->second.since >= kSentinelDisagreementGrace) {
                at->second.reported = true;
                started.push_back(view);
                changed = true;
            }
        }
        if (changed) reason = disagreementReason();
    }
    for (const SentinelView& view : started) {
        const logger::Field fields[] = {logger::Text("sentinel", view.sentinel),
                                        logger::Text("names", view.address),
                                        logger::Text("master", chosen)};
        log_->Log(logger::LogLevel::kError, "store sentinel disagrees", fields);
    }
    for (const std::string& sentinel : ended) {
        const logger::Field fields[] = {logger::Text("sentinel", sentinel),
                                        logger::Text("master", chosen)};
        log_->Log(logger::LogLevel::kInfo, "store sentinel agrees again", fields);
    }
    if (changed && options_.disagreement) options_.disagreement(std::move(reason));
}

std::optional<std::string> Sentinels::disagreementReason() const {
    std::string reason;
    for (const auto& [sentinel, dissent] : dissent_) {
        if (!dissent.reported) continue;
        reason += (reason.empty() ? "store sentinel " : "; store sentinel ") + sentinel +
                  " names " + dissent.named + " as the master";
    }
    if (reason.empty()) return std::nullopt;
    return reason;
}

void Sentinels::answered(const std::string& sentinel) {
    {
        std::lock_guard guard(lock_);
        if (failing_.erase(sentinel) == 0) return;
    }
    const logger::Field fields[] = {logger::Text("address", sentinel)};
    log_->Log(logger::LogLevel::kInfo, "store sentinel answering again", fields);
}

void Sentinels::failed(const std::string& sentinel, const Error& error) {
    {
        std::lock_guard guard(lock_);
        if (!failing_.insert(sentinel).second) return;
    }
    // Logged once when it starts to fail: while the store is out of reach every new connection
    // asks every Sentinel.
    const logger::Field fields[] = {logger::Text("address", sentinel), logger::Err(error)};
    log_->Log(logger::LogLevel::kError, "store sentinel unreachable", fields);
}

bool Sentinels::Reached(const std::string& address, std::uint64_t movesBefore) {
    std::string previous;
    bool moved = false;
    {
        std::lock_guard guard(lock_);
        if (changes_.load() != movesBefore) return false;
        if (master_ == address) {
            // A stale answer the watch took for a move is forgotten, so that a real one counts.
            named_ = address;
            return true;
        }
        previous = std::exchange(master_, address);
        // Unless the watch counted this move already.
        if (std::exchange(named_, address) != address) {
            changes_.fetch_add(1);
            moved = !previous.empty();
        }
    }
    if (moved) tellMoved(address);
    const logger::Field fields[] = {logger::Text("master", options_.master),
                                    logger::Text("address", address),
                                    logger::Text("previous", previous)};
    // The first time there is no previous address to name.
    const std::span<const logger::Field> shown(fields, previous.empty() ? 2 : 3);
    log_->Log(logger::LogLevel::kInfo, "store master found", shown);
    return true;
}

}  // namespace skerro::storage
