#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace skerro::testing {

// A program started by a test, with its standard output and standard error collected as they
// come. The destructor kills it if it still runs.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;         // argv[0] is the program path
        std::vector<std::string> environment;  // the whole environment, "NAME=value"
        // Standard output is a pipe whose reader has gone, as under `program | head -0`.
        bool outputReaderGone = false;
        // Standard descriptors (0, 1, 2) the program starts without, as under `program >&-`;
        // what it writes there is not collected.
        std::vector<int> closedDescriptors{};
    };

    // Starts the program with the default action for every signal that the test program may
    // ignore; throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signal) const;
    // Waits until the process has a handler of its own for `signal`; false after `timeout`.
    bool WaitForHandler(int signal, std::chrono::milliseconds timeout) const;

    // Waits until standard output holds `needle` `count` times; false after `timeout`.
    bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout, int count = 1);
    // Waits until the process ends: its exit status, or 128 + the signal that killed it;
    // nothing after `timeout`.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

    std::string Output() const;       // standard output so far
    std::string ErrorOutput() const;  // standard error so far

private:
    void collect(int fd, std::string& into);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string output_;
    std::string errorOutput_;
    int openStreams_ = 2;
    std::thread outputReader_;
    std::thread errorReader_;
};

// The current process environment with `overrides` ("NAME=value") put in place of or beside the
// variables of the same names, and every variable named in `removed` left out.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed = {});

}  // namespace skerro::testing
