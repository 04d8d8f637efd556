#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/connection.h"
#include "storage/connector.h"

namespace skerro::storage {

// The connections that carry commands. At most `size` are held at once; a taker waits for a
// free place at most `wait`. Idle connections are kept most recently returned first, and none
// is opened in advance. Nothing that waits on the network runs under the pool's lock.
//
// Connections belong to a generation: a new one begins with Retire, and when the connector
// finds the master at a new address. Connections of an earlier generation are closed instead of
// being used again, so that after a failover none stays with the old master.
class Pool {
public:
    struct Options {
        std::size_t size = 10;
        std::chrono::milliseconds wait{1000};
        // An idle connection this old is closed when next taken instead of being used.
        std::chrono::steady_clock::duration idleLimit = std::chrono::minutes(30);
    };

    // A connection held by one command; it goes back to the pool when the lease ends, unless
    // it was discarded.
    class Lease {
    public:
        Lease(Lease&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)),
              connection_(std::move(other.connection_)),
              generation_(other.generation_) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        Connection& operator*() const { return *connection_; }
        Connection* operator->() const { return connection_.get(); }
        // Closes the connection instead of giving it back.
        void Discard() { connection_.reset(); }

    private:
        friend class Pool;
        Lease(Pool* pool, std::unique_ptr<Connection> connection, std::uint64_t generation)
            : pool_(pool), connection_(std::move(connection)), generation_(generation) {}

        Pool* pool_;
        std::unique_ptr<Connection> connection_;
        std::uint64_t generation_;
    };

    Pool(std::shared_ptr<const Connector> connector, Options options)
        : connector_(std::move(connector)), options_(options) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A healthy idle connection, or a new one. Fails with "redis: connection pool timeout"
    // (kTimeout) when no place frees up in time, or with the error of opening a connection.
    [[nodiscard]] Result<Lease> Take();

    // Connections idle in the pool now.
    std::size_t IdleCount() const;

    // Closes every connection opened so far: the idle ones now, the taken ones when given back.
    void Retire();

private:
    struct Idle {
        std::unique_ptr<Connection> connection;
        std::uint64_t generation;
    };
    void giveBack(std::unique_ptr<Connection> connection, std::uint64_t generation);
    void freePlace();
    // The generation of connections opened now. Called under the lock.
    std::uint64_t generation() const { return retirements_ + connector_->MasterChanges(); }

    std::shared_ptr<const Connector> connector_;
    Options options_;
    mutable std::mutex lock_;
    std::condition_variable placeFreed_;
    std::size_t taken_ = 0;
    std::uint64_t retirements_ = 0;
    std::vector<Idle> idle_;  // the most recently returned last
};

// Ten connections for each processor that the process may run on.
std::size_t DefaultPoolSize();

}  // namespace skerro::storage
