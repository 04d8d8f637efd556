#pragma once

#include <algorithm>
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

    // Enter, for work that passes over pieces that hang: when the window has not drained to
    // half within `patience`, the pieces in flight then count as hung and take no place any
    // more. A piece taken as hung that leaves after all frees a place while others are in
    // flight, so the bound is loose by the hung pieces that came back.
    void EnterPassingHung(std::chrono::nanoseconds patience) {
        std::unique_lock guard(lock_);
        while (occupied() >= size_) {
            ++waiting_;
            const bool drained =
                changed_.wait_for(guard, patience, [this] { return occupied() <= refillAt_; });
            --waiting_;
            if (!drained) hung_ = inFlight_;
        }
        ++inFlight_;
    }

    // Gives a place back.
    void Leave() {
        std::lock_guard guard(lock_);
        --inFlight_;
        ++left_;
        hung_ = std::min(hung_, inFlight_);
        if (inFlight_ == 0 || (waiting_ > 0 && occupied() == refillAt_)) changed_.notify_all();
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
    // Places taken; under lock_.
    std::size_t occupied() const { return inFlight_ - hung_; }

    const std::size_t size_;
    const std::size_t refillAt_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t inFlight_ = 0;
    std::size_t left_ = 0;     // pieces that have left so far
    std::size_t waiting_ = 0;  // Enters blocked on a full window
    std::size_t hung_ = 0;     // pieces in flight taken as hung; at most inFlight_
};

}  // namespace skerro::delivery::vless
