#include "tools/xray-standin/state.h"

#include <limits>
#include <utility>

namespace skerro::standin {
namespace {

std::unexpected<Refusal> refuse(Code code, std::string message) {
    return std::unexpected(Refusal{code, std::move(message)});
}

// Compares by subtraction, because computing the sum could itself overflow. With current 5 below
// the maximum, an amount of 5 fits and 6 does not. Needs current to be non-negative, which holds
// for counters: they start at zero and AddTraffic refuses negative amounts.
bool addWouldOverflow(std::int64_t current, std::int64_t amount) {
    return amount > std::numeric_limits<std::int64_t>::max() - current;
}

}  // namespace

std::string_view CodeName(Code code) {
    switch (code) {
        case Code::kOk:
            return "OK";
        case Code::kCancelled:
            return "CANCELLED";
        case Code::kUnknown:
            return "UNKNOWN";
        case Code::kInvalidArgument:
            return "INVALID_ARGUMENT";
        case Code::kDeadlineExceeded:
            return "DEADLINE_EXCEEDED";
        case Code::kNotFound:
            return "NOT_FOUND";
        case Code::kAlreadyExists:
            return "ALREADY_EXISTS";
        case Code::kPermissionDenied:
            return "PERMISSION_DENIED";
        case Code::kResourceExhausted:
            return "RESOURCE_EXHAUSTED";
        case Code::kFailedPrecondition:
            return "FAILED_PRECONDITION";
        case Code::kAborted:
            return "ABORTED";
        case Code::kOutOfRange:
            return "OUT_OF_RANGE";
        case Code::kUnimplemented:
            return "UNIMPLEMENTED";
        case Code::kInternal:
            return "INTERNAL";
        case Code::kUnavailable:
            return "UNAVAILABLE";
        case Code::kDataLoss:
            return "DATA_LOSS";
        case Code::kUnauthenticated:
            return "UNAUTHENTICATED";
    }
    // Reached only by a value that is no enumerator, such as one cast from an arbitrary number.
    return "UNKNOWN";
}

// In gRPC's numbering, to which StatusOf casts these codes, the range is 1 to 16, so 0 and 17 both
// give false.
bool IsErrorCode(int number) {
    return number > static_cast<int>(Code::kOk) &&
           number <= static_cast<int>(Code::kUnauthenticated);
}

// For "u1" this gives "user>>>u1>>>traffic>>>uplink". AddTraffic stores under this name, and reads
// must ask for the same text.
std::string UplinkCounter(std::string_view email) {
    return "user>>>" + std::string(email) + ">>>traffic>>>uplink";
}

std::string DownlinkCounter(std::string_view email) {
    return "user>>>" + std::string(email) + ">>>traffic>>>downlink";
}

// figures_ calls clock_, so clock_ must stay declared before figures_ in the class: members are
// initialised in declaration order.
State::State(const std::vector<std::string>& inboundTags, Clock clock)
    : clock_(std::move(clock)), figures_(clock_()) {
    // Indexing creates the inbound with no users; a tag given twice still makes one inbound. No
    // other method creates inbounds.
    for (const std::string& tag : inboundTags) inbounds_[tag];
}

Answer<void> State::AddUser(const std::string& tag, InboundUser user) {
    std::lock_guard guard(lock_);
    figures_.NoteCall(1);
    // Comes before every check, so an add that would have been refused anyway also uses up one
    // failure. After FailAdds with a count of 2, the next two adds fail and the third is judged
    // normally.
    if (failingAdds_ > 0) {
        --failingAdds_;
        return std::unexpected(addFailure_);
    }
    if (user.email.empty()) return refuse(Code::kInvalidArgument, "user has no e-mail");
    auto inbound = inbounds_.find(tag);
    if (inbound == inbounds_.end()) return refuse(Code::kNotFound, "inbound " + tag + " not found");
    // Copied because user is moved from below, while the refusal text still needs the e-mail.
    std::string email = user.email;
    if (!inbound->second.emplace(email, std::move(user)).second) {
        return refuse(Code::kAlreadyExists, "user " + email + " already exists in " + tag);
    }
    return {};
}

Answer<void> State::RemoveUser(const std::string& tag, const std::string& email) {
    std::lock_guard guard(lock_);
    figures_.NoteCall(1);
    auto inbound = inbounds_.find(tag);
    if (inbound == inbounds_.end()) return refuse(Code::kNotFound, "inbound " + tag + " not found");
    if (inbound->second.erase(email) == 0) {
        return refuse(Code::kNotFound, "user " + email + " not found in " + tag);
    }
    return {};
}

Answer<std::vector<InboundUser>> State::Users(const std::string& tag) const {
    std::lock_guard guard(lock_);
    auto inbound = inbounds_.find(tag);
    if (inbound == inbounds_.end()) return refuse(Code::kNotFound, "inbound " + tag + " not found");
    std::vector<InboundUser> users;
    for (const auto& [email, user] : inbound->second) users.push_back(user);
    return users;
}

Answer<std::int64_t> State::ReadCounter(const std::string& name, bool reset) {
    std::lock_guard guard(lock_);
    figures_.NoteCall(1);
    auto counter = counters_.find(name);
    if (counter == counters_.end()) return refuse(Code::kNotFound, name + " not found");
    std::int64_t value = counter->second;
    // Read and reset happen under one lock, so no traffic added in between is lost. The counter is
    // zeroed, not erased: the next read finds 0 instead of kNotFound.
    if (reset) counter->second = 0;
    return value;
}

std::vector<NamedCounter> State::QueryCounters(std::string_view pattern, bool reset) {
    std::vector<NamedCounter> matched;
    std::lock_guard guard(lock_);
    // A walk over every counter, as the proxy makes: no index may make a query cheaper here than
    // there, since benchmarks weigh the stand-in's work against one full query.
    for (auto& [name, value] : counters_) {
        // A plain, case-sensitive substring test: ">>>uplink" picks uplink counters, and an empty
        // pattern matches every counter.
        if (name.find(pattern) == std::string::npos) continue;
        matched.push_back({name, value});
        if (reset) value = 0;
    }
    figures_.NoteCall(matched.size());
    return matched;
}

SysFigures State::SysStats() {
    std::lock_guard guard(lock_);
    // Three users over all inbounds and four counters make 7 held objects.
    std::size_t held = counters_.size();
    for (const auto& [tag, users] : inbounds_) held += users.size();
    SysFigures figures = figures_.Read(clock_(), held, inbounds_.size());
    // Noted after the figures are read, so this call's own cost first shows in the next answer.
    figures_.NoteCall(0);
    // The flag is cleared first, so it causes one restart only. The figures returned still
    // describe the run that has just ended.
    if (restartAfterSysStats_) {
        restartAfterSysStats_ = false;
        restart();
    }
    return figures;
}

void State::Restart() {
    std::lock_guard guard(lock_);
    restart();
}

// Call with lock_ held. The inbounds stay, emptied of users; recorded calls and any add failures
// still pending survive as well.
void State::restart() {
    for (auto& [tag, users] : inbounds_) users.clear();
    counters_.clear();
    figures_ = RuntimeFigures(clock_());
}

void State::RestartAfterNextSysStats() {
    std::lock_guard guard(lock_);
    restartAfterSysStats_ = true;
}

// Replaces whatever was left of an earlier count instead of adding to it; a count of 0 turns the
// failures off.
void State::FailAdds(int count, Refusal refusal) {
    std::lock_guard guard(lock_);
    failingAdds_ = count;
    addFailure_ = std::move(refusal);
}

Answer<void> State::AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                               std::optional<std::int64_t> downlink) {
    if (email.empty()) return refuse(Code::kInvalidArgument, "no e-mail given");
    if (!uplink && !downlink) return refuse(Code::kInvalidArgument, "no traffic given");
    if (uplink.value_or(0) < 0 || downlink.value_or(0) < 0) {
        return refuse(Code::kInvalidArgument, "traffic must not be negative");
    }
    std::pair<std::string, std::optional<std::int64_t>> amounts[] = {
        {UplinkCounter(email), uplink}, {DownlinkCounter(email), downlink}};
    std::lock_guard guard(lock_);
    figures_.NoteCall(2);
    // Check both before changing either, so that a refusal leaves the counters as they were.
    for (const auto& [name, amount] : amounts) {
        auto counter = counters_.find(name);
        // A counter that does not exist yet starts at zero, so any amount fits it.
        if (amount && counter != counters_.end() && addWouldOverflow(counter->second, *amount)) {
            return refuse(Code::kInvalidArgument, name + " would exceed 64 bits");
        }
    }
    for (const auto& [name, amount] : amounts) {
        // An absent amount leaves its counter alone, whereas an amount of 0 creates the counter if
        // it is missing.
        if (amount) counters_[name] += *amount;
    }
    return {};
}

void State::Record(RecordedCall call) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
}

// Returns a copy, so the caller can go through it while new calls are being recorded.
std::vector<RecordedCall> State::Calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

void State::ClearCalls() {
    std::lock_guard guard(lock_);
    calls_.clear();
}

}  // namespace skerro::standin
