#include "storage/pool.h"

#include <sched.h>

#include "storage/logger.h"

namespace skerro::storage {

Pool::Lease::~Lease() {
    if (pool_ != nullptr) pool_->giveBack(std::move(connection_));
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
        std::unique_ptr<Connection> connection;
        {
            std::lock_guard guard(lock_);
            if (idle_.empty()) break;
            connection = std::move(idle_.back());
            idle_.pop_back();
        }
        // A stale one, one the server closed, or one holding bytes nobody asked for is closed
        // here, outside the lock.
        if (now - connection->lastUsed < options_.idleLimit && connection->IsIdle()) {
            return Lease(this, std::move(connection));
        }
    }
    Result<Connection> opened = connector_->Open();
    if (!opened) {
        freePlace();
        return std::unexpected(std::move(opened).error());
    }
    return Lease(this, std::make_unique<Connection>(std::move(*opened)));
}

void Pool::giveBack(std::unique_ptr<Connection> connection) {
    if (connection != nullptr && connection->HasUnreadData()) {
        Diagnostics()->Printf("Conn has unread data");
        connection.reset();
    }
    if (connection == nullptr) {
        freePlace();
        return;
    }
    connection->lastUsed = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock_);
        idle_.push_back(std::move(connection));
        --taken_;
    }
    placeFreed_.notify_one();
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
