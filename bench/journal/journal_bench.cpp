// What the usage journal costs: a Read record (one write(2)), a batch's Sent record, a batch
// of Reads made durable by one Sync (fdatasync), a compaction, and a replay past damage. The
// journal lives in a new directory under $TMPDIR (or /tmp): point TMPDIR at the disk that will hold
// the real one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "journal/live_entries.h"
#include "journal/record.h"
#include "journal/usage_journal.h"
#include "tests/support/temp_directory.h"

namespace skerro::journal {
namespace {

const std::string kUuid = "8d9f6d2e-4b4a-4f34-9a3b-0f2e1c3d4b5a";
const std::string kKey = "user-42";

// A journal in a directory of its own, removed with it.
class ScratchJournal {
public:
    ScratchJournal() {
        auto opened = UsageJournal::Open(Path());
        if (!opened) throw std::runtime_error(opened.error().message);
        journal_ = std::move(*opened);
    }

    std::string Path() const { return directory_.File("journal"); }
    UsageJournal* operator->() { return journal_.get(); }

private:
    testing::TempDirectory directory_{"journal-bench"};
    std::unique_ptr<UsageJournal> journal_;  // after the directory: closed before it goes
};

void must(const Status& status, benchmark::State& state) {
    if (!status) state.SkipWithError(status.error().message.c_str());
}

// Settles what was read and compacts, outside the timing, so the file stays small.
void keepSmall(ScratchJournal& journal, std::uint64_t from, std::uint64_t to,
               benchmark::State& state) {
    state.PauseTiming();
    for (std::uint64_t id = from; id < to; ++id) must(journal->Settled(id), state);
    must(journal->Compact(), state);
    state.ResumeTiming();
}

// One Read record, as the accounting writes one per user with traffic.
void BM_Read(benchmark::State& state) {
    ScratchJournal journal;
    std::uint64_t id = 1;
    std::uint64_t compacted = 1;
    for (auto _ : state) {
        must(journal->Read(id++, kUuid, kKey, 1.5, {}), state);
        if (id - compacted == 100000) {
            keepSmall(journal, compacted, id, state);
            compacted = id;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read);

// The Sent record of a batch of range(0) entries, written before the batch goes to the store.
void BM_SentBatch(benchmark::State& state) {
    ScratchJournal journal;
    std::vector<std::uint64_t> ids(static_cast<std::size_t>(state.range(0)));
    std::iota(ids.begin(), ids.end(), 1);
    for (std::uint64_t id : ids) must(journal->Read(id, kUuid, kKey, 1.5, {}), state);
    const std::string batch = "0123456789abcdef0123456789abcdef";
    std::int64_t sentAt = 1'700'000'000;
    std::uint64_t written = 0;
    for (auto _ : state) {
        must(journal->Sent(ids, batch, sentAt++), state);
        if (++written % 10000 == 0) {
            state.PauseTiming();
            must(journal->Compact(), state);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SentBatch)->Arg(1)->Arg(64)->Arg(1024);

// A replay of 10000 Read records with range(0) bytes of noise among them: the search for the
// next whole record tries every offset of the noise.
void BM_ReplayPastDamage(benchmark::State& state) {
    std::string records;
    for (std::uint64_t id = 1; id <= 10000; ++id) {
        if (id == 5000) {
            std::mt19937_64 noise(id);
            for (std::int64_t i = 0; i < state.range(0); ++i) {
                records.push_back(static_cast<char>(noise()));
            }
        }
        AppendRecord(records, {.kind = RecordKind::kRead, .id = id, .uuid = kUuid, .key = kKey});
    }
    for (auto _ : state) benchmark::DoNotOptimize(Replay(records));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(BM_ReplayPastDamage)->Arg(0)->Arg(4096)->Arg(1 << 20);

// The floor under a Read record: a bare write(2) of as many bytes at the end of a file.
void BM_WriteFloor(benchmark::State& state) {
    ScratchJournal journal;
    const std::uint64_t before = journal->Size();
    must(journal->Read(1, kUuid, kKey, 1.5, {}), state);
    const std::string record(journal->Size() - before, 'x');
    const std::string path = journal.Path() + ".floor";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::uint64_t written = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
        if (++written % 100000 == 0) {
            state.PauseTiming();
            benchmark::DoNotOptimize(::ftruncate(fd, 0));
            state.ResumeTiming();
        }
    }
    ::close(fd);
    state.counters["bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_WriteFloor);

// A batch of range(0) Read records and one Sync: what a cycle's batch pays to be durable.
void BM_SyncedBatch(benchmark::State& state) {
    ScratchJournal journal;
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t id = 1;
    for (auto _ : state) {
        const std::uint64_t first = id;
        for (std::uint64_t i = 0; i < batch; ++i)
            must(journal->Read(id++, kUuid, kKey, 1.5, {}), state);
        must(journal->Sync(), state);
        keepSmall(journal, first, id, state);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SyncedBatch)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// A compaction of a journal holding range(0) entries not settled.
void BM_Compact(benchmark::State& state) {
    ScratchJournal journal;
    for (std::int64_t id = 1; id <= state.range(0); ++id) {
        must(journal->Read(static_cast<std::uint64_t>(id), kUuid, kKey, 1.5, {}), state);
    }
    for (auto _ : state) must(journal->Compact(), state);
    state.counters["bytes"] = static_cast<double>(journal->Size());
}
BENCHMARK(BM_Compact)->Arg(0)->Arg(1000)->Arg(100000)->UseRealTime();

}  // namespace
}  // namespace skerro::journal
