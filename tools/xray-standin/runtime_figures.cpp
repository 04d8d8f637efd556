#include "tools/xray-standin/runtime_figures.h"

#include <algorithm>

namespace skerro::standin {
namespace {

// Rough figures of a Go server at rest and at work; only their shape matters to the callers.
constexpr std::uint64_t kObjectsPerMillisecond = 2;  // the runtime's own work, idle or not
constexpr std::uint64_t kObjectsPerCall = 40;
constexpr std::uint64_t kObjectsPerItem = 3;
constexpr std::uint64_t kBytesPerObject = 64;
constexpr std::uint64_t kObjectsPerHeldItem = 2;
constexpr std::uint64_t kBytesBetweenCollections = 4 << 20;
constexpr std::uint64_t kPausePerCollectionNs = 60'000;
constexpr std::uint64_t kRuntimeMemory = 8 << 20;
constexpr std::uint32_t kIdleGoroutines = 10;

}  // namespace

void RuntimeFigures::NoteCall(std::size_t items) {
    callObjects_ += kObjectsPerCall + kObjectsPerItem * items;
}

SysFigures RuntimeFigures::Read(std::chrono::steady_clock::time_point now, std::size_t held,
                                std::size_t inbounds) {
    const auto elapsed = std::max(now - start_, std::chrono::steady_clock::duration::zero());
    const auto milliseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    SysFigures figures;
    figures.uptime = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    // Both terms only grow, so these and what is derived from them only grow.
    figures.mallocs = callObjects_ + kObjectsPerMillisecond * milliseconds;
    figures.totalAlloc = figures.mallocs * kBytesPerObject;
    figures.numGC = static_cast<std::uint32_t>(figures.totalAlloc / kBytesBetweenCollections);
    figures.pauseTotalNs = figures.numGC * kPausePerCollectionNs;
    // What is alive follows what the state holds, which may grow faster than the allocations
    // counted: frees are held where they were rather than go back.
    const std::uint64_t live = std::min<std::uint64_t>(figures.mallocs, kObjectsPerHeldItem * held);
    frees_ = std::max(frees_, figures.mallocs - live);
    figures.frees = frees_;
    figures.liveObjects = figures.mallocs - figures.frees;
    figures.alloc = figures.liveObjects * kBytesPerObject;
    figures.sys = kRuntimeMemory + 2 * figures.alloc;
    figures.numGoroutine = kIdleGoroutines + static_cast<std::uint32_t>(inbounds);
    return figures;
}

}  // namespace skerro::standin
