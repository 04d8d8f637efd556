#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace skerro::standin {

// The proxy's runtime figures as GetSysStats answers them.
struct SysFigures {
    std::uint32_t numGoroutine = 0;
    std::uint32_t numGC = 0;
    std::uint64_t alloc = 0;
    std::uint64_t totalAlloc = 0;
    std::uint64_t sys = 0;
    std::uint64_t mallocs = 0;
    std::uint64_t frees = 0;
    std::uint64_t liveObjects = 0;
    std::uint64_t pauseTotalNs = 0;
    std::uint32_t uptime = 0;  // whole seconds since the run started
};

// A plausible model of one run of the proxy's runtime: the objects it allocates grow with the
// calls it answers (more with more items in an answer) and with time, so that NumGC, TotalAlloc,
// Mallocs and Frees start at zero and never go back within the run, as a Go runtime's do. A new
// run is a new object. Not safe for concurrent use: its owner guards it.
class RuntimeFigures {
public:
    explicit RuntimeFigures(std::chrono::steady_clock::time_point start) : start_(start) {}

    // Notes one call answered that handled `items` things (counters read, for example).
    void NoteCall(std::size_t items);

    // The figures at `now`, with `held` objects (users and counters) alive in the state and
    // `inbounds` inbounds served.
    SysFigures Read(std::chrono::steady_clock::time_point now, std::size_t held,
                    std::size_t inbounds);

private:
    std::chrono::steady_clock::time_point start_;
    std::uint64_t callObjects_ = 0;  // allocated by the calls answered
    std::uint64_t frees_ = 0;        // the last answered, which the next never goes below
};

}  // namespace skerro::standin
