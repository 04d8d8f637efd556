#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_directory.h"

namespace skerro::testing {

// A stand-in for the service manager's notification socket: a Unix datagram socket in a scratch
// directory that records every message with the time it came. Give the daemon
// "NOTIFY_SOCKET=" + Path().
class NotifySocket {
public:
    using Clock = std::chrono::steady_clock;

    struct Message {
        Clock::time_point at;
        std::string text;  // "READY=1\nSTATUS=..."
    };

    enum class Reader : bool { kNone, kRecording };

    // Throws std::runtime_error when the socket cannot be made. Without a reader nothing is
    // ever read from it.
    explicit NotifySocket(Reader reader = Reader::kRecording);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& Path() const { return path_; }
    // Sends to it until its queue is full, as a service manager that never reads would let
    // happen: how many messages went in.
    int FillQueue() const;
    std::vector<Message> Messages() const;
    // Waits until a message that came after `since` holds `needle`; false after `timeout`.
    bool WaitFor(const std::string& needle,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20),
                 Clock::time_point since = {}) const;

private:
    void receive();

    TempDirectory directory_{"notify"};
    std::string path_;
    int fd_ = -1;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Message> messages_;
    std::jthread reader_;
};

}  // namespace skerro::testing
