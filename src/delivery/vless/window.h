#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace skerro::delivery::vless {

// A bound on the work in flight: at most `size` pieces at once. Safe for concurrent use; a piece
// may leave on another thread than the one it entered on.
class Window {
public:
    explicit Window(std::size_t size) : size_(size) {}

    // Waits for a free place and takes it.
    void Enter() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return inFlight_ < size_; });
        ++inFlight_;
    }

    // Gives a place back.
    void Leave() {
        std::lock_guard guard(lock_);
        --inFlight_;
        changed_.notify_all();
    }

    // Waits until nothing is in flight.
    void WaitEmpty() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return inFlight_ == 0; });
    }

private:
    const std::size_t size_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t inFlight_ = 0;
};

}  // namespace skerro::delivery::vless
