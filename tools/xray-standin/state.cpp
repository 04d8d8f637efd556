#include "tools/xray-standin/state.h"

#include <limits>
#include <utility>

namespace skerro::standin {
namespace {

std::unexpected<Refusal> refuse(Code code, std::string message) {
    return std::unexpected(Refusal{code, std::move(message)});
}

bool addWouldOverflow(std::int64_t current, std::int64_t amount) {
    return amount > std::numeric_limits<std::int64_t>::max() - current;
}

}  // namespace

std::string_view CodeName(Code code) {
    switch (code) {
        case Code::kOk:
            return "OK";
        case Code::kInvalidArgument:
            return "INVALID_ARGUMENT";
        case Code::kNotFound:
            return "NOT_FOUND";
        case Code::kAlreadyExists:
            return "ALREADY_EXISTS";
    }
    return "UNKNOWN";
}

std::string UplinkCounter(std::string_view email) {
    return "user>>>" + std::string(email) + ">>>traffic>>>uplink";
}

std::string DownlinkCounter(std::string_view email) {
    return "user>>>" + std::string(email) + ">>>traffic>>>downlink";
}

State::State(const std::vector<std::string>& inboundTags) {
    for (const std::string& tag : inboundTags) inbounds_[tag];
}

Answer<void> State::AddUser(const std::string& tag, InboundUser user) {
    if (user.email.empty()) return refuse(Code::kInvalidArgument, "user has no e-mail");
    std::lock_guard guard(lock_);
    auto inbound = inbounds_.find(tag);
    if (inbound == inbounds_.end()) return refuse(Code::kNotFound, "inbound " + tag + " not found");
    std::string email = user.email;
    if (!inbound->second.emplace(email, std::move(user)).second) {
        return refuse(Code::kAlreadyExists, "user " + email + " already exists in " + tag);
    }
    return {};
}

Answer<void> State::RemoveUser(const std::string& tag, const std::string& email) {
    std::lock_guard guard(lock_);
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
    auto counter = counters_.find(name);
    if (counter == counters_.end()) return refuse(Code::kNotFound, name + " not found");
    std::int64_t value = counter->second;
    if (reset) counter->second = 0;
    return value;
}

std::vector<NamedCounter> State::QueryCounters(std::string_view pattern, bool reset) {
    std::vector<NamedCounter> matched;
    std::lock_guard guard(lock_);
    for (auto& [name, value] : counters_) {
        if (name.find(pattern) == std::string::npos) continue;
        matched.push_back({name, value});
        if (reset) value = 0;
    }
    return matched;
}

std::uint32_t State::UptimeSeconds() const {
    const auto up = std::chrono::steady_clock::now() - started_;
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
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
    // Check both before changing either, so that a refusal leaves the counters as they were.
    for (const auto& [name, amount] : amounts) {
        auto counter = counters_.find(name);
        if (amount && counter != counters_.end() && addWouldOverflow(counter->second, *amount)) {
            return refuse(Code::kInvalidArgument, name + " would exceed 64 bits");
        }
    }
    for (const auto& [name, amount] : amounts) {
        if (amount) counters_[name] += *amount;
    }
    return {};
}

void State::Record(RecordedCall call) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
}

std::vector<RecordedCall> State::Calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

void State::ClearCalls() {
    std::lock_guard guard(lock_);
    calls_.clear();
}

}  // namespace skerro::standin
