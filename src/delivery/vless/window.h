#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace skerro::delivery::vless {

// A bound on the work in flight: at most `size` pieces at once. Safe for concurrent use; a piece
// may leave on another thread than the one it entered on. A full window lets a waiting Enter in
// only once it has drained to half: the one who fills it wakes once per half a window, not once
// per piece, while half a window stays in flight.
class Window {
public:
    explicit Window(std::size_t size) : size_(size), refillAt_(size / 2) {}

    // Waits for a free place and takes it.
    void Enter() {
        std::unique_lock guard(lock_);
        while (inFlight_ >= size_) {
            ++waiting_;
            changed_.wait(guard, [this] { return inFlight_ <= refillAt_; });
            --waiting_;
        }
        ++inFlight_;
    }

    // Gives a place back.
    void Leave() {
        std::lock_guard guard(lock_);
        --inFlight_;
        if (inFlight_ == 0 || (waiting_ > 0 && inFlight_ == refillAt_)) changed_.notify_all();
    }

    // Waits until nothing is in flight.
    void WaitEmpty() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return inFlight_ == 0; });
    }

private:
    const std::size_t size_;
    const std::size_t refillAt_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t inFlight_ = 0;
    std::size_t waiting_ = 0;  // Enters blocked on a full window
};

}  // namespace skerro::delivery::vless
