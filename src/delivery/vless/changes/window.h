#pragma once

#include <chrono>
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
        ++left_;
        if (inFlight_ == 0 || (waiting_ > 0 && inFlight_ == refillAt_)) changed_.notify_all();
    }

    // Waits until nothing is in flight.
    void WaitEmpty() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return inFlight_ == 0; });
    }

    // WaitEmpty, giving up once no piece has left for `patience`: how many are in flight then,
    // 0 when it emptied.
    std::size_t WaitEmptyWhileMoving(std::chrono::nanoseconds patience) {
        std::unique_lock guard(lock_);
        while (inFlight_ != 0) {
            const std::size_t seen = left_;
            // Leave wakes no one for each piece: the progress is looked at as the wait ends.
            if (!changed_.wait_for(guard, patience,
                                   [&] { return inFlight_ == 0 || left_ != seen; })) {
                break;
            }
        }
        return inFlight_;
    }

private:
    const std::size_t size_;
    const std::size_t refillAt_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t inFlight_ = 0;
    std::size_t left_ = 0;     // pieces that have left so far
    std::size_t waiting_ = 0;  // Enters blocked on a full window
};

}  // namespace skerro::delivery::vless
