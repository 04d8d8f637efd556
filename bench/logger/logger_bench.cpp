// What a log call costs: a call below the threshold, a three-field entry encoded and written to
// /dev/null in each form, and an error entry with its caller and stack trace once its call site
// has been seen. The encode-only figures leave the write(2) out.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "logger/logger.h"

namespace skerro::logger {
namespace {

std::shared_ptr<Logger> devNullLogger(const Config& config) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return NewLogger(config, NewFdOutput(fd), NewFdOutput(STDERR_FILENO));
}

void BM_BelowThreshold(benchmark::State& state) {
    auto logger = devNullLogger({.Encode = "console", .Level = "info", .Debug = true});
    const std::string uuid = "8d9f6d2e-4b4a-4f34-9a3b-0f2e1c3d4b5a";
    for (auto _ : state) {
        logger->Debug("updated bandwidth usage", Text("uuid", uuid), Float("usage", 1.5),
                      Float("quota", 1022.5));
    }
}
BENCHMARK(BM_BelowThreshold);

void entryToDevNull(benchmark::State& state, const char* encode) {
    auto logger = devNullLogger({.Encode = encode, .Level = "debug", .Debug = true});
    const std::string uuid = "8d9f6d2e-4b4a-4f34-9a3b-0f2e1c3d4b5a";
    for (auto _ : state) {
        logger->Info("updated bandwidth usage", Text("uuid", uuid), Float("usage", 1.5),
                     Float("quota", 1022.5));
    }
}
void BM_ConsoleEntry(benchmark::State& state) { entryToDevNull(state, "console"); }
void BM_JsonEntry(benchmark::State& state) { entryToDevNull(state, "json"); }
BENCHMARK(BM_ConsoleEntry);
BENCHMARK(BM_JsonEntry);

// An error entry as logger.debug false writes it, with the caller and a stack trace, after a
// first entry from the same call site has resolved its frames.
void errorWithTrace(benchmark::State& state, const char* encode) {
    auto logger = devNullLogger({.Encode = encode, .Level = "debug", .Debug = false});
    const std::string uuid = "8d9f6d2e-4b4a-4f34-9a3b-0f2e1c3d4b5a";
    const Error error("WRONGTYPE Operation against a key holding the wrong kind of value");
    auto logError = [&] {
        logger->Error("failed to update bandwidth", Text("uuid", uuid), Float("usage", 1.5),
                      Err(error));
    };
    logError();  // resolves the frames of this call site
    for (auto _ : state) logError();
}
void BM_ConsoleErrorWithTrace(benchmark::State& state) { errorWithTrace(state, "console"); }
void BM_JsonErrorWithTrace(benchmark::State& state) { errorWithTrace(state, "json"); }
BENCHMARK(BM_ConsoleErrorWithTrace);
BENCHMARK(BM_JsonErrorWithTrace);

// The encoding alone (clock read and formatting), without the lock and the write.
void encodeOnly(benchmark::State& state, const char* encode) {
    auto encoder = Config{.Encode = encode, .Level = "debug", .Debug = true}.getEncoder();
    const std::string uuid = "8d9f6d2e-4b4a-4f34-9a3b-0f2e1c3d4b5a";
    const Field fields[] = {Text("uuid", uuid), Float("usage", 1.5), Float("quota", 1022.5)};
    std::string line;
    for (auto _ : state) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        line.clear();
        encoder->Encode({.level = LogLevel::kInfo,
                         .time = now,
                         .message = "updated bandwidth usage",
                         .caller = nullptr,
                         .stack = {},
                         .fields = fields},
                        line);
        benchmark::DoNotOptimize(line.data());
    }
}
void BM_ConsoleEncodeOnly(benchmark::State& state) { encodeOnly(state, "console"); }
void BM_JsonEncodeOnly(benchmark::State& state) { encodeOnly(state, "json"); }
BENCHMARK(BM_ConsoleEncodeOnly);
BENCHMARK(BM_JsonEncodeOnly);

// The floor under a written entry: one write(2) of a line of the same length to /dev/null.
void BM_WriteOnly(benchmark::State& state) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::string line(120, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
}
BENCHMARK(BM_WriteOnly);

}  // namespace
}  // namespace skerro::logger
