#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/support/relay.h"

namespace skerro::testing {

// A store run as in production: a master and a replica, watched by three Sentinels under the name
// kMaster, each a real redis-server on a free loopback port. A master is judged down after one
// second, so a failover takes a few seconds.
class SentinelGroup {
public:
    static constexpr const char* kMaster = "mymaster";

    struct Options {
        std::string password{};                        // the store's, on master and replica
        std::string sentinelPassword{};                // the Sentinels' own
        std::vector<std::string> firstMasterConfig{};  // extra lines for the first master
        // The Sentinels and the replica reach the first master through MasterRelay(), which a
        // test cuts to part the master from them; everyone else, told its address by the
        // Sentinels, goes through it too.
        bool masterBehindRelay = false;
    };

    SentinelGroup() : SentinelGroup(Options{}) {}
    // Starts everything and waits until each Sentinel knows the replica and the two other
    // Sentinels; throws when that does not come about.
    explicit SentinelGroup(Options options);

    // "127.0.0.1:port" of each Sentinel.
    std::vector<std::string> SentinelAddresses() const;
    RedisServer& Sentinel(int n) { return *sentinels_.at(n); }
    // The server that is the master now, and the one that is not.
    RedisServer& Master() { return *servers_[master_]; }
    RedisServer& Replica() { return *servers_[1 - master_]; }
    // The relay in front of the first master; only with Options::masterBehindRelay.
    Relay& MasterRelay() { return *masterRelay_; }

    // Asks a Sentinel to fail over (SENTINEL FAILOVER) and waits until every running Sentinel
    // names the former replica, and it answers ROLE as the master; throws after a long wait.
    void Failover();
    // Kills the master and waits the same way.
    void KillMaster();
    // Waits the same way for a failover that something else set off (a master stopped with
    // SIGSTOP).
    void AwaitFailover() { waitForMaster(1 - master_); }

private:
    // Waits until every running Sentinel names the server `index` and it is the master.
    void waitForMaster(int index);
    bool ready() const;

    Options options_;
    std::vector<std::unique_ptr<RedisServer>> servers_;  // the first master, the first replica
    std::unique_ptr<Relay> masterRelay_;
    std::vector<std::unique_ptr<RedisServer>> sentinels_;
    int master_ = 0;
};

}  // namespace skerro::testing
