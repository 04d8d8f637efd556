#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
              connection_(std::move(other.connection_)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        Connection& operator*() const { return *connection_; }
        Connection* operator->() const { return connection_.get(); }
        // Closes the connection instead of giving it back.
        void Discard() { connection_.reset(); }

    private:
        friend class Pool;
        Lease(Pool* pool, std::unique_ptr<Connection> connection)
            : pool_(pool), connection_(std::move(connection)) {}

        Pool* pool_;
        std::unique_ptr<Connection> connection_;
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

private:
    void giveBack(std::unique_ptr<Connection> connection);
    void freePlace();

    std::shared_ptr<const Connector> connector_;
    Options options_;
    mutable std::mutex lock_;
    std::condition_variable placeFreed_;
    std::size_t taken_ = 0;
    std::vector<std::unique_ptr<Connection>> idle_;  // the most recently returned last
};

// Ten connections for each processor that the process may run on.
std::size_t DefaultPoolSize();

}  // namespace skerro::storage
