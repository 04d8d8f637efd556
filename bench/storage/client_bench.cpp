// Sequential single commands through the store client against a local redis-server, side by
// side in one run with redis-benchmark (one connection, no pipelining) on the same commands.
// Prints the round trip per command of both and their ratio.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/client.h"
#include "storage/direct_dialer.h"
#include "tests/support/child_process.h"
#include "tests/support/redis_server.h"

namespace {

using skerro::storage::Client;
using skerro::storage::Repeat;

struct Command {
    // Also the key under which main looks up the measured time, so it has to be unique among the
    // commands.
    std::string name;  // the benchmark's name
    std::vector<std::string> args;
    Repeat repeat;
};

const std::vector<Command>& commands() {
    // HINCRBYFLOAT changes the stored value each time it runs, so it is marked kOnce; HGET only
    // reads.
    static const std::vector<Command> kCommands = {
        {"HINCRBYFLOAT",
         {"HINCRBYFLOAT", "proxy_daily_quota_left", "bench-user", "-1.5"},
         Repeat::kOnce},
        {"HGET", {"HGET", "proxy_daily_quota_left", "bench-user"}, Repeat::kSafe},
    };
    return kCommands;
}

// Shared by the benchmark functions, which receive just the state and their command; main sets it
// before running them.
std::shared_ptr<Client> client;

void runCommand(benchmark::State& state, const Command& command) {
    // Built once, outside the timed loop; the views point into command.args and hold no copy.
    std::vector<std::string_view> args(command.args.begin(), command.args.end());
    for (auto _ : state) {
        auto reply = client->Do(args, command.repeat);
        // SkipWithError does not leave the loop by itself, hence the break.
        if (!reply) {
            state.SkipWithError(reply.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

// Keeps the real time per iteration of every run, besides printing as usual.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregate rows such as a mean over repetitions are passed over, and the iteration
            // check keeps the division defined. With repetitions, the last one stays in the map.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // The accumulated time is in seconds for the whole run: 0.5 s over 10000
                // iterations gives 50000 ns. function_name lacks the "/real_time" suffix of the
                // printed name, so it equals Command::name.
                nanoseconds[run.run_name.function_name] =
                    run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanoseconds;
};

// redis-benchmark's round trip for `args`, in nanoseconds; 0 when it cannot be read.
double redisBenchmark(int port, const std::vector<std::string>& args, int requests) {
    std::vector<std::string> argv = {"/usr/bin/redis-benchmark",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-c",
                                     "1",
                                     "-P",
                                     "1",
                                     "-n",
                                     std::to_string(requests),
                                     "--csv"};
    // The command goes last because redis-benchmark takes what follows its options as the command
    // to send.
    argv.insert(argv.end(), args.begin(), args.end());
    skerro::testing::ChildProcess process(
        {.argv = argv, .environment = skerro::testing::EnvironmentWith({})});
    if (process.WaitForExit(std::chrono::minutes(5)) != 0) return 0;
    // The second CSV line: "test","rps",...
    const std::string output = process.Output();
    const std::size_t line = output.find('\n');
    // Searching from the header's newline finds the end of the quoted test name in the second
    // line. Skipping the three characters "," lands on the rate, and atof stops at its closing
    // quote. A rate of 50000 per second becomes 20000 ns.
    const std::size_t first = output.find("\",\"", line);
    if (line == std::string::npos || first == std::string::npos) return 0;
    const double perSecond = std::atof(output.c_str() + first + 3);
    return perSecond > 0 ? 1e9 / perSecond : 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* requestsSetting = std::getenv("SKERRO_BENCH_REQUESTS");
    // Sets the request count for redis-benchmark alone; the client's iteration count is chosen by
    // the benchmark library.
    const int requests = requestsSetting != nullptr ? std::atoi(requestsSetting) : 50000;

    skerro::testing::RedisServer server;
    Client::Options options;
    options.address = server.Address();
    client = std::make_shared<Client>(std::make_shared<skerro::storage::DirectDialer>(), options);
    for (const Command& command : commands()) {
        // Wall time is what counts here, since a round trip is mostly spent waiting on the socket
        // rather than using CPU.
        benchmark::RegisterBenchmark(command.name.c_str(), runCommand, command)->UseRealTime();
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::cout << "\nround trip per command (us): client, redis-benchmark -c 1 -P 1 -n " << requests
              << ", ratio\n";
    for (const Command& command : commands()) {
        // A command left out by a benchmark filter has no entry, so this yields 0.
        const double ours = reporter.nanoseconds[command.name];
        const double theirs = redisBenchmark(server.Port(), command.args, requests);
        // With 24000 ns against 20000 ns this prints 24, 20 and a ratio of 1.2; the ratio is 0
        // when redis-benchmark gave no figure.
        std::cout << "  " << command.name << ": " << ours / 1000 << ", " << theirs / 1000 << ", "
                  << (theirs > 0 ? ours / theirs : 0) << "\n";
    }
    benchmark::Shutdown();
    return 0;
}
