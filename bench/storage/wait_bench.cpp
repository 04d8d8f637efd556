// What waiting for a replica costs a charge batch: the charge script over 100 users on a master
// with one replica on loopback, without and with WAIT 1 in the same write. Prints the time per
// batch of each and the difference, and what that adds to a cycle of 10,000 users with traffic.

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "repository/reset/charge_script.h"
#include "repository/repository.h"
#include "storage/client.h"
#include "storage/direct_dialer.h"
#include "tests/support/redis_server.h"

namespace {

using namespace skerro;

constexpr int kUsersPerBatch = 100;
// Batches of a cycle of 10,000 users with traffic, as the cycle benchmark measured on loopback.
constexpr int kBatchesPerCycle = 125;

std::vector<repository::UsageCharge> charges() {
    std::vector<repository::UsageCharge> out;
    for (int n = 0; n < kUsersPerBatch; ++n) {
        out.push_back({.id = "u" + std::to_string(n), .key = "k" + std::to_string(n), .usage = 1});
    }
    return out;
}

void chargeBatches(benchmark::State& state, repository::Repository* repository) {
    const auto batch = charges();
    for (auto _ : state) {
        auto outcome = repository->VLess->ChargeBatch(repository::NewBatchId(), batch,
                                                      repository::Sending::kFirst);
        if (outcome.unknown || (outcome.replicas && outcome.replicas->Short())) {
            state.SkipWithError("a batch failed or was not acknowledged");
            break;
        }
    }
}

// Keeps the real time per iteration of every run, besides printing as usual.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                microseconds[run.run_name.function_name] =
                    run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> microseconds;
};

repository::Repository repositoryOf(const testing::RedisServer& master, int replicas) {
    storage::Client::Options options;
    options.address = master.Address();
    options.replication = {.replicas = replicas, .timeout = std::chrono::seconds(1)};
    return repository::NewRepository(std::make_shared<storage::Client>(
        std::make_shared<storage::DirectDialer>(), std::move(options)));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    testing::RedisServer master;
    testing::RedisServer replica(
        {.config = {"replicaof 127.0.0.1 " + std::to_string(master.Port())}});
    repository::Repository plain = repositoryOf(master, 0);
    repository::Repository waiting = repositoryOf(master, 1);
    // Until the replica has synchronised, WAIT 1 answers 0.
    while (
        waiting.VLess->ChargeBatch(repository::NewBatchId(), charges(), repository::Sending::kFirst)
            .replicas->Short()) {
    }
    benchmark::RegisterBenchmark("batch without WAIT", chargeBatches, &plain)->UseRealTime();
    benchmark::RegisterBenchmark("batch with WAIT 1", chargeBatches, &waiting)->UseRealTime();
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double without = reporter.microseconds["batch without WAIT"];
    const double with = reporter.microseconds["batch with WAIT 1"];
    std::cout << "\ncharge batch of " << kUsersPerBatch
              << " users, one replica on loopback (us): without WAIT " << without
              << ", with WAIT 1 " << with << ", WAIT adds " << with - without << " ("
              << (without > 0 ? 100 * (with - without) / without : 0) << " %)\n"
              << "  a cycle of " << kBatchesPerCycle << " batches (10,000 users) takes "
              << kBatchesPerCycle * (with - without) / 1000 << " ms more\n";
    benchmark::Shutdown();
    return 0;
}
