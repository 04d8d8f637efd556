#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "delivery/vless/accounting/counter_reading.h"
#include "delivery/vless/accounting/ticker.h"
#include "delivery/vless/monitor.h"

namespace skerro::delivery::vless {

// The accounting loop, on a thread of its own from Start until a stop: one cycle of the counter
// reading per period, the first one period after the start, the phase kept; ticks that fall due
// while a cycle runs are dropped. Its thread ends at Stop, and is joined when it goes.
class Accounting {
public:
    using Clock = std::chrono::steady_clock;

    Accounting(std::chrono::nanoseconds period, Monitor& monitor,
               std::unique_ptr<CounterReading> reading)
        : period_(period), monitor_(monitor), reading_(std::move(reading)) {}
    Accounting(const Accounting&) = delete;
    Accounting& operator=(const Accounting&) = delete;

    // CounterReading::Prepare, on the caller's thread, before Start.
    void Prepare() { reading_->Prepare(); }
    // Starts the loop: first what an earlier run left, then one cycle per period until Stop;
    // then one more try for what is still to be charged. Nothing once started or stopped.
    void Start();
    // One accounting pass, on the caller's thread; returns when every charge of it has an
    // outcome. The first pass, of the loop or by hand, begins the reading (CounterReading::Begin).
    void RunCycle();
    // Ends the accounting: no counter is read any more, and the charges of usage already read are
    // let reach the store until `deadline`; then Abandon. Call once.
    void Stop(Clock::time_point deadline);
    // Ends the accounting at once, for an exit: no counter is read or charge sent any more, and
    // what was read and not settled is kept for the next start or named (CounterReading).
    void Abandon();
    // Ends the loop and waits for its thread; a loop that no Stop ended makes its last try for
    // what is still to be charged first.
    void End();

    std::chrono::nanoseconds Period() const { return period_; }

private:
    void run(std::stop_token stop);
    void beginOnce() {
        std::call_once(begun_, [this] { reading_->Begin(); });
    }
    // Waits for the next tick; false once the accounting is stopping.
    bool waitForTick(Ticker& ticker, const std::stop_token& stop);

    const std::chrono::nanoseconds period_;
    Monitor& monitor_;
    std::unique_ptr<CounterReading> reading_;

    std::once_flag begun_;
    std::mutex lock_;
    std::condition_variable_any changed_;
    bool done_ = false;     // the loop has ended
    bool stopped_ = false;  // Stop or Abandon came: no loop starts any more
    std::jthread loop_;     // last: it uses everything above
};

}  // namespace skerro::delivery::vless
