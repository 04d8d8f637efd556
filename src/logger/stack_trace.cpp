#include "logger/stack_trace.h"

#define BACKWARD_HAS_DW 1
#include <backward.hpp>
#include <mutex>
#include <string_view>

namespace skerro::logger {
namespace {

// Frames of the capture itself and of the logger come first; how many depends on inlining, so
// they are recognised by name.
bool isLoggerFrame(std::string_view function) {
    return function.starts_with("backward::") || function.starts_with("skerro::logger::Logger::") ||
           function.starts_with("skerro::logger::CaptureStack");
}

}  // namespace

std::string CaptureStack(int skip, const Caller& caller) {
    backward::StackTrace trace;
    trace.load_here(64);
    // The resolver keeps the debug information it has read; reading it again for every trace
    // would cost far more than the trace itself. It is not safe for concurrent use.
    static std::mutex resolverLock;
    static backward::TraceResolver resolver;
    std::lock_guard guard(resolverLock);
    resolver.load_stacktrace(trace);

    std::string text;
    bool pastLogger = false;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        backward::ResolvedTrace frame = resolver.resolve(trace[i]);
        if (!pastLogger) {
            if (isLoggerFrame(frame.object_function)) continue;
            pastLogger = true;
        }
        if (skip > 0) {
            --skip;
            continue;
        }
        if (frame.object_function.empty() && frame.source.filename.empty()) continue;
        const bool first = text.empty();
        if (!first) text += '\n';
        text += frame.object_function.empty() ? "undefined" : frame.object_function;
        text += "\n\t";
        if (first) {
            text += caller.file;
            text += ':';
            text += std::to_string(caller.line);
        } else {
            text += frame.source.filename.empty() ? frame.object_filename : frame.source.filename;
            text += ':';
            text += std::to_string(frame.source.line);
        }
    }
    return text;
}

}  // namespace skerro::logger
