/*
 * Runs a master, a replica and a set of Sentinels as real servers, and moves the master role
 * between the first two. The constructor starts them in order, because the later configurations
 * need the master's port, and then polls ready until all know each other. Failover and KillMaster
 * start a switch in different ways, and both end in waitForMaster, which updates master_ once the
 * servers agree. The polls go through ask, so a server that is down for a moment only causes
 * another try.
 */
#include "tests/support/sentinel_group.h"

#include <stdexcept>
#include <thread>

#include "tests/support/eventually.h"

namespace skerro::testing {
namespace {

constexpr int kSentinels = 3;
constexpr auto kSetUpWait = std::chrono::seconds(60);  // many groups may start at once
constexpr auto kFailoverWait = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(50);

// The first line of an answer as Cli renders it.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Cli on a server that may be going down: its failure is an empty answer.
std::string ask(const RedisServer& server, const std::vector<std::string>& args) {
    try {
        return server.Cli(args);
    } catch (const std::runtime_error&) {
        // Empty text matches none of the states polled for, so a failed call counts as "not yet".
        return "";
    }
}

}  // namespace

SentinelGroup::SentinelGroup(Options options) : options_(std::move(options)) {
    std::vector<std::string> auth;
    // The first master needs masterauth too: after a failover it may come back as a replica and
    // must then log in to the new master.
    if (!options_.password.empty()) auth.push_back("masterauth " + options_.password);
    std::vector<std::string> master = auth;
    master.insert(master.end(), options_.firstMasterConfig.begin(),
                  options_.firstMasterConfig.end());
    servers_.push_back(std::make_unique<RedisServer>(
        RedisServer::Options{.config = master, .password = options_.password}));
    int masterPort = servers_[0]->Port();
    if (options_.masterBehindRelay) {
        masterRelay_ = std::make_unique<Relay>(masterPort, Relay::Options{});
        // From here on the replica and the Sentinels are given the relay's port, so their traffic
        // to the first master passes through it.
        masterPort = masterRelay_->Port();
    }
    std::vector<std::string> replica = auth;
    replica.push_back("replicaof 127.0.0.1 " + std::to_string(masterPort));
    servers_.push_back(std::make_unique<RedisServer>(
        RedisServer::Options{.config = replica, .password = options_.password}));

    // The closing 2 is the quorum: two Sentinels must agree that the master is down. It counts as
    // down for one of them after 1000 ms without a valid answer.
    std::vector<std::string> watch = {
        "sentinel monitor " + std::string(kMaster) + " 127.0.0.1 " + std::to_string(masterPort) +
            " 2",
        "sentinel down-after-milliseconds " + std::string(kMaster) + " 1000",
        "sentinel failover-timeout " + std::string(kMaster) + " 2000",
    };
    if (!options_.password.empty()) {
        watch.push_back("sentinel auth-pass " + std::string(kMaster) + " " + options_.password);
    }
    for (int n = 0; n < kSentinels; ++n) {
        sentinels_.push_back(std::make_unique<RedisServer>(RedisServer::Options{
            .config = watch, .password = options_.sentinelPassword, .sentinel = true}));
    }
    if (!Eventually([&] { return ready(); }, kSetUpWait, kPoll)) {
        throw std::runtime_error("the Sentinels did not come to know the replica and each other");
    }
}

// Checks the replica's link first, then each Sentinel's own view. The flags must be exactly
// "master", as a further flag such as s_down shows trouble, and a Sentinel doesn't count itself,
// so with three each must report two others.
bool SentinelGroup::ready() const {
    const std::string replication = ask(*servers_[1], {"INFO", "replication"});
    if (replication.find("master_link_status:up") == std::string::npos) return false;
    for (const auto& sentinel : sentinels_) {
        auto master = CliPairs(ask(*sentinel, {"SENTINEL", "master", kMaster}));
        if (master["flags"] != "master" || master["num-slaves"] != "1" ||
            master["num-other-sentinels"] != std::to_string(kSentinels - 1)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> SentinelGroup::SentinelAddresses() const {
    std::vector<std::string> addresses;
    for (const auto& sentinel : sentinels_) addresses.push_back(sentinel->Address());
    return addresses;
}

void SentinelGroup::Failover() {
    // A Sentinel refuses while it has no replica it deems fit yet, or another failover runs.
    const bool started = Eventually(
        [&] {
            for (const auto& sentinel : sentinels_) {
                if (sentinel->Running()) {
                    // Each try asks just the first running Sentinel. A refusal comes back as error
                    // text, not as an exception, so it fails the comparison and is tried again.
                    return firstLine(ask(*sentinel, {"SENTINEL", "FAILOVER", kMaster})) == "OK";
                }
            }
            return false;
        },
        kSetUpWait, kPoll);
    if (!started) throw std::runtime_error("no Sentinel took the failover");
    // OK only means that the failover began, so the switch still has to be awaited. With two
    // servers, 1 - master_ is the other one: 0 gives 1, and 1 gives 0.
    waitForMaster(1 - master_);
}

// Asks no Sentinel for a failover: they have to notice the loss themselves and agree on it, so
// this takes at least the down-after time longer than Failover.
void SentinelGroup::KillMaster() {
    Master().Stop();
    waitForMaster(1 - master_);
}

void SentinelGroup::waitForMaster(int index) {
    const RedisServer& next = *servers_[index];
    const std::string port = std::to_string(next.Port());
    const bool switched = Eventually(
        [&] {
            // The server must hold the role itself before the Sentinels' word counts, and then
            // each running one must name it, so a client asking any of them finds the new master.
            if (firstLine(ask(next, {"ROLE"})) != "master") return false;
            for (const auto& sentinel : sentinels_) {
                if (!sentinel->Running()) continue;
                const std::string named =
                    ask(*sentinel, {"SENTINEL", "get-master-addr-by-name", kMaster});
                // The address comes as a two-element array, rendered as the host and the port on
                // separate lines.
                if (named != "127.0.0.1\n" + port) return false;
            }
            return true;
        },
        kFailoverWait, kPoll);
    if (!switched) throw std::runtime_error("the Sentinels did not switch to the new master");
    // Reached only after the switch is confirmed; on a timeout the exception leaves the old index
    // in place.
    master_ = index;
}

}  // namespace skerro::testing
