/*
 * Carries an entry from the log call to the output: write gathers time, caller and stack, has the
 * encoder format them into a per-thread buffer, and sends the line out under the output lock. A
 * failed write is reported on the error output. NewLogger builds the Core that a logger shares
 * with its WithCallerSkip copies.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "logger/iso_time.h"
#include "logger/stack_trace.h"
#include "common/system_error.h"

namespace skerro::logger {
namespace {

// Lines are encoded into a buffer kept per thread; one that a huge entry grew is let go.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

}  // namespace

void Logger::exitAfterFatal() {
    // Other threads may still be running: leave without running static destructors under them.
    std::_Exit(1);
}

Logger Logger::WithCallerSkip(int extra) const {
    Options options = options_;
    // Skips add up: a copy made with 1 and copied again with 2 leaves out 3 frames.
    options.callerSkip += extra;
    return Logger(core_, options);
}

void Logger::write(LogLevel level, Message message, std::span<const Field> fields) const {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);

    const Caller caller{.file = message.where.file_name(), .line = message.where.line()};
    std::string stack;
    if (static_cast<int>(level) >= options_.stackLevel)
        stack = CaptureStack(__builtin_return_address(0), options_.callerSkip, caller);

    // The entry holds views of stack and a pointer to caller, so both locals must outlive the
    // Encode call.
    const Entry entry{
        .level = level,
        .time = now,
        .message = message.text,
        .caller = options_.annotateCaller ? &caller : nullptr,
        .stack = stack,
        .fields = fields,
    };
    thread_local std::string line;
    // Clearing keeps the capacity, so later lines on this thread can reuse the storage.
    line.clear();
    core_->encoder->Encode(entry, line);

    int error = 0;
    {
        // Encoding is finished by now, so threads wait for each other only during the write and
        // sync.
        std::lock_guard lock(core_->outputLock);
        error = core_->output->Write(line);
        // Levels from kDPanic up are synced at once; for Fatal this comes before the process
        // exits.
        if (error == 0 && level > LogLevel::kError) core_->output->Sync();
    }
    // Swapping with an empty string gives the storage back, which clear would not do.
    if (line.capacity() > kKeptBufferCapacity) std::string().swap(line);
    // The output lock is already released, so the two locks are never held together here.
    if (error != 0) reportWriteError(now, error);
}

void Logger::reportWriteError(const timespec& when, int error) const {
    std::string report;
    AppendIsoTime(report, when);
    report += " write error: ";
    report += SystemErrorText(error);
    report += '\n';
    std::lock_guard lock(core_->errorLock);
    // The result is ignored, as a failure here has no further output to go to.
    core_->errorOutput->Write(report);
    core_->errorOutput->Sync();
}

std::shared_ptr<Logger> NewLogger(const Config& config) {
    return NewLogger(config, NewFdOutput(STDOUT_FILENO), NewFdOutput(STDERR_FILENO));
}

std::shared_ptr<Logger> NewLogger(const Config& config, std::shared_ptr<Output> output,
                                  std::shared_ptr<Output> errorOutput) {
    auto core = std::make_shared<Core>();
    core->encoder = config.getEncoder();
    core->threshold.store(static_cast<int>(config.getLoggerLevel()));
    core->output = std::move(output);
    core->errorOutput = std::move(errorOutput);

    Logger::Options options;
    // In debug the defaults stand: no caller, and kNever keeps stack traces off at every level.
    if (!config.Debug) {
        options.annotateCaller = true;
        options.stackLevel = static_cast<int>(LogLevel::kError);
    }
    return std::make_shared<Logger>(std::move(core), options);
}

}  // namespace skerro::logger
