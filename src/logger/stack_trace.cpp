#include "logger/stack_trace.h"

#include <execinfo.h>

#define BACKWARD_HAS_DW 1
#include <algorithm>
#include <backward.hpp>
#include <mutex>
#include <span>
#include <unordered_map>

namespace skerro::logger {
namespace {

constexpr int kMaxFrames = 64;

// What a trace shows of one return address.
struct Frame {
    std::string function;  // empty when unknown
    std::string file;      // the source file, or the binary without debug information
    unsigned line = 0;
};

// Resolves each return address once and keeps the result: reading the debug information costs
// milliseconds per frame, while the set of return addresses a process ever logs from is small
// and fixed by its code.
class FrameCache {
public:
    // The frames of `addresses`, under one lock: the resolver is not safe for concurrent use.
    template <typename Visit>
    void ForEach(std::span<void* const> addresses, Visit visit) {
        std::lock_guard guard(lock_);
        for (void* address : addresses) visit(resolve(address));
    }

private:
    const Frame& resolve(void* address) {
        auto [it, added] = frames_.try_emplace(address);
        if (!added) return it->second;
        // A return address points after the call; the call itself is one byte before it.
        backward::ResolvedTrace resolved =
            resolver_.resolve(backward::Trace(static_cast<char*>(address) - 1, 0));
        Frame& frame = it->second;
        // A frame known neither by its function nor by its source is left out of traces.
        if (resolved.object_function.empty() && resolved.source.filename.empty()) return frame;
        frame.function = std::move(resolved.object_function);
        frame.file = resolved.source.filename.empty() ? std::move(resolved.object_filename)
                                                      : std::move(resolved.source.filename);
        frame.line = resolved.source.line;
        return frame;
    }

    std::mutex lock_;
    backward::TraceResolver resolver_;
    std::unordered_map<void*, Frame> frames_;
};

}  // namespace

std::string CaptureStack(const void* callSite, int skip, const Caller& caller) {
    void* addresses[kMaxFrames];
    const int count = ::backtrace(addresses, kMaxFrames);
    std::span<void* const> frames(addresses, static_cast<std::size_t>(count));
    // Leave out the frames of the capture and of the logger, above the call site.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (addresses[i] == callSite) {
            frames = frames.subspan(i);
            break;
        }
    }
    frames = frames.subspan(std::min(frames.size(), static_cast<std::size_t>(skip)));

    static FrameCache cache;
    std::string text;
    bool first = true;
    cache.ForEach(frames, [&](const Frame& frame) {
        // The first frame is the caller's, whose position is known however little else is (a
        // stripped binary); it is never left out, lest that position go to a frame further out.
        if (!first && frame.function.empty() && frame.file.empty()) return;
        if (!first) text += '\n';
        text += frame.function.empty() ? "undefined" : frame.function;
        text += "\n\t";
        if (first) {
            text += caller.file;
            text += ':';
            text += std::to_string(caller.line);
        } else {
            text += frame.file;
            text += ':';
            text += std::to_string(frame.line);
        }
        first = false;
    });
    return text;
}

}  // namespace skerro::logger
