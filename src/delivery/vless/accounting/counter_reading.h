#pragma once

namespace skerro::delivery::vless {

// One way of reading the proxy's traffic counters and charging what they count to the store, for
// the accounting loop, which calls Begin once, then RunCycle once a period, then Finish at a stop.
// EndReads and Abandon may come from another thread at any time.
class CounterReading {
public:
    virtual ~CounterReading() = default;

    // At the start, on the starting thread, before the loop: what the reading must know of the
    // store before it reads any counter.
    virtual void Prepare() {}
    // Before the first cycle: what an earlier run left to charge.
    virtual void Begin() = 0;
    // One accounting pass over the active set; returns when every charge of it has an outcome.
    virtual void RunCycle() = 0;
    // After the last cycle of a stop: one more try for what is still to be charged.
    virtual void Finish() = 0;
    // No counter is read any more from now on.
    virtual void EndReads() = 0;
    // For the end of the process: nothing is sent any more, and what was read and not settled is
    // kept for the next start or named in the log.
    virtual void Abandon() = 0;
};

}  // namespace skerro::delivery::vless
