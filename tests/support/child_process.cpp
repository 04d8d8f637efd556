#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "tests/support/eventually.h"

extern char** environ;

namespace skerro::testing {
namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) {
    int outputPipe[2];
    int errorPipe[2];
    if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    for (int fd : options.closedDescriptors) posix_spawn_file_actions_addclose(&actions, fd);

    // An ignored SIGPIPE would be inherited and hide what a broken pipe does to the program.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv = options.argv;
    std::vector<std::string> environment = options.environment;
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> environmentPointers = pointers(environment);
    int failed = posix_spawn(&pid_, argv.at(0).c_str(), &actions, &attributes, argvPointers.data(),
                             environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(outputPipe[1]);
    ::close(errorPipe[1]);
    if (failed != 0) {
        ::close(outputPipe[0]);
        ::close(errorPipe[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
    if (options.outputReaderGone) {
        ::close(outputPipe[0]);
        openStreams_ = 1;
    } else {
        outputReader_ = std::thread([this, fd = outputPipe[0]] { collect(fd, output_); });
    }
    errorReader_ = std::thread([this, fd = errorPipe[0]] { collect(fd, errorOutput_); });
}

ChildProcess::~ChildProcess() {
    if (!WaitForExit(std::chrono::milliseconds(0))) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (outputReader_.joinable()) outputReader_.join();
    errorReader_.join();
}

void ChildProcess::Signal(int signal) const { ::kill(pid_, signal); }

bool ChildProcess::WaitForHandler(int signal, std::chrono::milliseconds timeout) const {
    // The kernel lists the caught signals as a hexadecimal mask on the SigCgt line.
    const std::string path = "/proc/" + std::to_string(pid_) + "/status";
    return Eventually(
        [&] {
            std::ifstream status(path);
            for (std::string line; std::getline(status, line);) {
                if (!line.starts_with("SigCgt:")) continue;
                unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                if ((mask >> (signal - 1)) & 1) return true;
            }
            return false;
        },
        timeout, std::chrono::milliseconds(5));
}

void ChildProcess::collect(int fd, std::string& into) {
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard guard(lock_);
        into.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard guard(lock_);
    --openStreams_;
    changed_.notify_all();
}

bool ChildProcess::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                                 int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
        return occurrences(output_, needle) >= static_cast<std::size_t>(count);
    });
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = decodeStatus(status);
            // Let the readers take what the process wrote last.
            std::unique_lock guard(lock_);
            changed_.wait_for(guard, std::chrono::seconds(5), [&] { return openStreams_ == 0; });
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ChildProcess::Output() const {
    std::lock_guard guard(lock_);
    return output_;
}

std::string ChildProcess::ErrorOutput() const {
    std::lock_guard guard(lock_);
    return errorOutput_;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed) {
    std::map<std::string, std::string> variables;
    auto put = [&](std::string_view entry) {
        std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) return;
        variables[std::string(entry.substr(0, equals))] = std::string(entry);
    };
    for (char** entry = environ; *entry != nullptr; ++entry) put(*entry);
    for (const std::string& entry : overrides) put(entry);
    for (const std::string& name : removed) variables.erase(name);
    std::vector<std::string> environment;
    for (auto& [name, entry] : variables) environment.push_back(entry);
    return environment;
}

}  // namespace skerro::testing
