#include "storage/pool.h"

#include <sched.h>

namespace skerro::storage {

Pool::Lease::~Lease() {
    if (pool_ != nullptr) pool_->giveBack(std::move(connection_), generation_);
}

Result<Pool::Lease> Pool::Take() {
    {
        std::unique_lock guard(lock_);
        if (!placeFreed_.wait_for(guard, options_.wait, [&] { return taken_ < options_.size; })) {
            return Fail("redis: connection pool timeout", ErrorCode::kTimeout, true);
        }
        ++taken_;
    }
    const auto now = std::chrono::steady_clock::now();
    while (true) {
        Idle idle;
        bool current = false;
        {
            std::lock_guard guard(lock_);
            if (idle_.empty()) break;
            idle = std::move(idle_.back());
            idle_.pop_back();
            current = idle.generation == generation();
        }
        // A stale one, one the server closed, one holding bytes nobody asked for, or one of an
        // earlier generation is closed here, outside the lock.
        Connection& connection = *idle.connection;
        if (current && now - connection.lastUsed < options_.idleLimit && connection.IsIdle()) {
            return Lease(this, std::move(idle.connection), idle.generation);
        }
    }
    // The connector hands out no connection to a master that moved while it was being made;
    // a Retire meanwhile makes it stale here.
    std::uint64_t retiredBefore = 0;
    {
        std::lock_guard guard(lock_);
        retiredBefore = retirements_;
    }
    Result<Connection> opened = connector_->Open();
    if (!opened) {
        freePlace();
        return std::unexpected(std::move(opened).error());
    }
    std::uint64_t openedIn = 0;
    bool stale = false;
    {
        std::lock_guard guard(lock_);
        openedIn = generation();
        stale = retirements_ != retiredBefore;
    }
    if (stale) {
        freePlace();  // the connection closes as `opened` goes
        return Fail("redis: connections retired while one was being opened",
                    ErrorCode::kUnavailable, true);
    }
    return Lease(this, std::make_unique<Connection>(std::move(*opened)), openedIn);
}

void Pool::giveBack(std::unique_ptr<Connection> connection, std::uint64_t generation) {
    if (connection != nullptr && connection->HasUnreadData()) {
        connector_->Log().Printf("Conn has unread data");
        connection.reset();
    }
    if (connection == nullptr) {
        freePlace();
        return;
    }
    connection->lastUsed = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock_);
        if (generation == this->generation()) {
            idle_.push_back({std::move(connection), generation});
        }
        --taken_;
    }
    // One of an earlier generation is closed here, outside the lock.
    connection.reset();
    placeFreed_.notify_one();
}

void Pool::Retire() {
    std::vector<Idle> retired;
    {
        std::lock_guard guard(lock_);
        ++retirements_;
        retired.swap(idle_);
    }
    // The idle ones close as `retired` goes, outside the lock.
}

void Pool::freePlace() {
    {
        std::lock_guard guard(lock_);
        --taken_;
    }
    placeFreed_.notify_one();
}

std::size_t Pool::IdleCount() const {
    std::lock_guard guard(lock_);
    return idle_.size();
}

std::size_t DefaultPoolSize() {
    constexpr std::size_t kPerProcessor = 10;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return kPerProcessor;
    return kPerProcessor * static_cast<std::size_t>(std::max(CPU_COUNT(&cpus), 1));
}

}  // namespace skerro::storage
