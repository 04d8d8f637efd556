#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace skerro::standin {

// Holds calls back before they are carried out, as a proxy that hangs would: while holding, each
// call given to Run waits its time (or until Release) on the hold's own thread, so gRPC's threads
// stay free for the calls that are not held. Safe to use from several threads.
//
// The waiter thread, the lock and what it guards (whether it holds, for how long, the calls
// waiting) belong to the hold; the destructor carries out what still waits.
class CallHold {
public:
    CallHold();
    ~CallHold();
    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;

    // From now on every call waits `each` before it is carried out, or, without `each`, until
    // Release. A call already waiting keeps its time.
    void Hold(std::optional<std::chrono::milliseconds> each);
    // Stops holding: every call waiting is carried out at once, in the order received.
    void Release();
    // Carries out `call` now, or after its wait while holding.
    void Run(std::function<void()> call);

private:
    struct Waiting {
        std::chrono::steady_clock::time_point due;
        std::function<void()> call;
    };

    // Carries out the calls as they fall due, until stopped.
    void wait(std::stop_token stop);

    std::mutex lock_;
    std::condition_variable_any changed_;
    bool holding_ = false;
    std::optional<std::chrono::milliseconds> each_;  // none: until released
    std::deque<Waiting> waiting_;                    // in the order received
    std::uint64_t changes_ = 0;                      // wakes the waiter when it moves
    std::jthread waiter_;                            // last: it uses everything above
};

}  // namespace skerro::standin
