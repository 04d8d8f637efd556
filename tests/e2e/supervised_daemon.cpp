/*
 * Keeps a daemon running from a background thread, which polls the newest run, records its exit
 * status, waits for the pause and starts the next run. The thread shares the list of runs and two
 * flags with the callers under one mutex, and one condition variable wakes both sides. Stopping
 * ends the restarts but leaves the thread alive; the destructor sets both flags and joins it.
 */
#include "tests/e2e/supervised_daemon.h"

#include <signal.h>

namespace skerro::testing {
namespace {

// How often the supervisor looks whether the run in progress has ended.
constexpr auto kLookEvery = std::chrono::milliseconds(10);

}  // namespace

SupervisedDaemon::SupervisedDaemon(std::vector<std::string> environment,
                                   std::chrono::milliseconds pause)
    : environment_(std::move(environment)), pause_(pause) {
    // The first run is added before the thread starts, so runs_.back() is valid from then on.
    runs_.push_back({std::make_unique<Daemon>(environment_), std::nullopt});
    supervisor_ = std::thread([this] { supervise(); });
}

SupervisedDaemon::~SupervisedDaemon() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        ending_ = true;
        changed_.notify_all();
    }
    supervisor_.join();
}

void SupervisedDaemon::supervise() {
    std::unique_lock guard(lock_);
    const auto ending = [this] { return ending_; };
    while (!ending_) {
        // The reference survives the waits below because this thread alone appends to runs_, and
        // does so after the last use of it.
        Run& run = runs_.back();
        // Only this thread waits for the process, so that its end is taken once.
        run.status = run.daemon->Process().WaitForExit(std::chrono::milliseconds(0));
        if (!run.status) {
            changed_.wait_for(guard, kLookEvery, ending);
            continue;
        }
        changed_.notify_all();
        if (changed_.wait_for(guard, pause_, [this] { return stopping_; })) {
            changed_.wait(guard, ending);
            return;
        }
        runs_.push_back({std::make_unique<Daemon>(environment_), std::nullopt});
    }
}

std::optional<std::size_t> SupervisedDaemon::Signal(int signal) {
    // Under the lock the process is not waited for, so its PID cannot go to another.
    std::lock_guard guard(lock_);
    Run& run = runs_.back();
    if (run.status) return std::nullopt;
    // A SIGTERM that came before its handler was installed would kill the process by default
    // action instead of stopping it in order.
    if (!run.daemon->Process().WaitForHandler(SIGTERM, std::chrono::seconds(10))) {
        return std::nullopt;
    }
    run.daemon->Process().Signal(signal);
    return runs_.size() - 1;
}

std::optional<int> SupervisedDaemon::WaitForEnd(std::size_t run,
                                                std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    // The run may not have started yet, so its number is checked at each look and again after a
    // timeout.
    changed_.wait_for(guard, timeout, [&] { return run < runs_.size() && runs_[run].status; });
    return run < runs_.size() ? runs_[run].status : std::nullopt;
}

std::optional<int> SupervisedDaemon::Stop(std::chrono::milliseconds timeout) {
    std::size_t last = 0;
    {
        // With stopping_ set first, the run ended by SIGTERM gets no successor and `last` stays
        // the last number. The block closes before Signal, which takes the same non-recursive
        // mutex.
        std::lock_guard guard(lock_);
        stopping_ = true;
        changed_.notify_all();
        last = runs_.size() - 1;
    }
    Signal(SIGTERM);
    return WaitForEnd(last, timeout);
}

std::size_t SupervisedDaemon::Runs() const {
    std::lock_guard guard(lock_);
    return runs_.size();
}

std::vector<std::string> SupervisedDaemon::Entries(std::string_view message) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> entries;
    // Runs are visited in the order they started, so the entries of an earlier run come first.
    for (const Run& run : runs_) {
        std::vector<std::string> own = run.daemon->Entries(message);
        entries.insert(entries.end(), own.begin(), own.end());
    }
    return entries;
}

std::vector<std::string> SupervisedDaemon::LastRunEntries(std::string_view message) const {
    std::lock_guard guard(lock_);
    return runs_.back().daemon->Entries(message);
}

}  // namespace skerro::testing
