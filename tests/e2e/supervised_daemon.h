#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/daemon.h"

namespace skerro::testing {

// The built daemon under a supervisor that starts it again with the same settings whenever it
// ends, after a pause, as the service manager does, until Stop. Every run is kept with its
// output; runs are numbered from 0.
class SupervisedDaemon {
public:
    // Starts the first run.
    SupervisedDaemon(std::vector<std::string> environment, std::chrono::milliseconds pause);
    // Stops supervising and kills the run in progress.
    ~SupervisedDaemon();
    SupervisedDaemon(const SupervisedDaemon&) = delete;
    SupervisedDaemon& operator=(const SupervisedDaemon&) = delete;

    // Sends `signal` to the run in progress once it handles SIGTERM: that run's number; nothing
    // when no run is in progress or it never handles SIGTERM.
    std::optional<std::size_t> Signal(int signal);
    // Waits until run `run` has ended: its exit status, or 128 + the signal that killed it;
    // nothing after `timeout`.
    std::optional<int> WaitForEnd(std::size_t run, std::chrono::milliseconds timeout);
    // Starts no run any more, ends the run in progress with SIGTERM and waits for its end: the
    // last run's status; nothing after `timeout`.
    std::optional<int> Stop(std::chrono::milliseconds timeout);

    // Runs started so far.
    std::size_t Runs() const;
    // The entries with this message, whole, logged by every run so far, and by the last one.
    std::vector<std::string> Entries(std::string_view message) const;
    std::vector<std::string> LastRunEntries(std::string_view message) const;

private:
    struct Run {
        std::unique_ptr<Daemon> daemon;
        std::optional<int> status;
    };

    void supervise();

    const std::vector<std::string> environment_;
    const std::chrono::milliseconds pause_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Run> runs_;
    bool stopping_ = false;   // no run is started any more
    bool ending_ = false;     // the supervisor leaves
    std::thread supervisor_;  // last: it uses everything above
};

}  // namespace skerro::testing
