#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "logger/logger.h"
#include "storage/connector.h"
#include "storage/dialer.h"
#include "storage/pool.h"
#include "storage/pubsub.h"
#include "storage/reply.h"
#include "storage/sentinel.h"

namespace skerro::storage {

// Whether a command may be sent again after its bytes may have reached the server.
enum class Repeat : std::uint8_t {
    kSafe,  // a read, or a write whose repetition changes nothing
    kOnce,  // a write that would be applied twice (HINCRBYFLOAT)
};

// How many replicas must acknowledge a write sent with Client::DoReplicated, and how long the
// store waits for them (the arguments of WAIT).
struct Replication {
    int replicas = 0;  // 0: no WAIT
    std::chrono::milliseconds timeout{1000};
};

// The reply to a write, and how many replicas acknowledged it (and every earlier write of its
// connection) within the wait.
struct Replicated {
    Reply reply;
    int asked = 0;  // 0: none was asked for
    int acknowledged = 0;
    // WAIT refused, or its answer lost with the connection: then none counts as acknowledged.
    std::optional<Error> waitFailed{};
};

// The store client: commands over a pool of connections, with retries, and subscriptions on
// connections of their own. Safe for concurrent use; nothing has a deadline.
class Client {
public:
    struct Options {
        std::string address{};   // host:port, a Unix socket path, or empty for localhost:6379
        std::string password{};  // empty: none
        Pool::Options pool{};
        // Set: every connection goes to the master that these name, and `address` is unused.
        std::shared_ptr<Sentinels> sentinels{};
        // Where the client's own lines go (a master found, a subscription dropped, the store's
        // risky settings); null: nowhere.
        std::shared_ptr<logger::Logger> logger{};
        // What DoReplicated waits for.
        Replication replication{};
        // Whether the first connection to each server (each new master) has its settings
        // checked, and those that lose charges logged (see CheckStoreSettings), naming what
        // eviction would cost.
        bool checkSettings = false;
        EvictionStake evictionStake{};
    };

    Client(std::shared_ptr<const Dialer> dialer, Options options);

    // Runs one command and returns its reply. An error answer of the server is an error with
    // the server's text (kRefused); a connection failure is kUnavailable, a wait for a free
    // place that ran out kTimeout. Up to four attempts are made when the connection fails or
    // the server is busy (LOADING, READONLY, ...); a kOnce command is never sent again once its
    // bytes may have reached the server. `notApplied` of the error is true when no attempt
    // may have been carried out. A READONLY answer (a master demoted while connected) closes
    // every connection of the pool, so the next attempt goes out on a new one.
    [[nodiscard]] Result<Reply> Do(std::span<const std::string_view> args,
                                   Repeat repeat = Repeat::kSafe);
    [[nodiscard]] Result<Reply> Do(std::initializer_list<std::string_view> args,
                                   Repeat repeat = Repeat::kSafe) {
        return Do(std::span<const std::string_view>(args.begin(), args.size()), repeat);
    }

    // Runs a write as Do does, with WAIT for the replicas that the options ask for written after
    // it in the same write on the same connection, when they ask for any. The WAIT's answer does
    // not decide whether the command is sent again; it is told in the result beside the reply.
    [[nodiscard]] Result<Replicated> DoReplicated(std::span<const std::string_view> args,
                                                  Repeat repeat);

    // Runs `commands`, each encoded as AppendCommand writes it, on one connection: all are
    // written before any reply is read (a pipeline), and the results come back in order, one
    // per command. One attempt, nothing is sent again. An error answer is an error with the
    // server's text (kRefused, notApplied). When no connection can be had, or it breaks, each
    // command without a reply fails with that error; `notApplied` is set on those whose bytes
    // certainly never left, and only on those. A READONLY answer closes the pool's connections,
    // as for Do.
    [[nodiscard]] std::vector<Result<Reply>> Pipeline(std::span<const std::string> commands);

    // A subscription to `channel`, already subscribed unless that failed (see PubSub).
    std::unique_ptr<PubSub> Subscribe(std::string channel);

    // Connections idle in the pool now.
    std::size_t IdleConnections() const { return pool_.IdleCount(); }

private:
    struct Attempt;
    // One attempt of `command`, followed on the same connection by `wait` unless it is empty.
    Attempt attempt(std::string_view command, std::string_view wait);
    Result<Replicated> run(std::span<const std::string_view> args, Repeat repeat, bool replicated);

    std::shared_ptr<const Connector> connector_;
    Pool pool_;
    Replication replication_;
};

}  // namespace skerro::storage
