// The notification socket as the service manager names it, over real datagram sockets.

#include "telemetry/notifier.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "tests/support/temp_directory.h"

namespace skerro::telemetry {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound at `name` (a path, or "@" and an abstract name) that receives.
class Receiver {
public:
    explicit Receiver(const std::string& name)
        : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name.starts_with('@')) address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~Receiver() { ::close(fd_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool Bound() const { return bound_; }
    // The next message, if one comes within 10 s.
    std::optional<std::string> Receive() {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 10'000) != 1) return std::nullopt;
        char buffer[512];
        const ssize_t size = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (size < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(size));
    }

private:
    int fd_;
    bool bound_ = false;
};

class NotifierTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }

    testing::TempDirectory directory_{"notify"};
};

TEST_F(NotifierTest, SendsToAPathOrAnAbstractName) {
    const std::string names[] = {
        directory_.File("notify"),
        "@skerro-notifier-test-" + std::to_string(::getpid()),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Receiver receiver(name);
        ASSERT_TRUE(receiver.Bound());
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "2000000", 1);
        std::unique_ptr<Notifier> notifier = Notifier::FromEnvironment();
        ASSERT_NE(notifier, nullptr);
        EXPECT_EQ(notifier->WatchdogTimeout(), 2s);
        notifier->Send("READY=1\nSTATUS=serving 1 user");
        EXPECT_EQ(receiver.Receive(), "READY=1\nSTATUS=serving 1 user");
    }
}

TEST_F(NotifierTest, NoNotifierWithoutASocketItCanName) {
    for (const char* name : {"", "@", "relative/notify", "vsock:2:1234"}) {
        SCOPED_TRACE(name);
        ::setenv("NOTIFY_SOCKET", name, 1);
        EXPECT_EQ(Notifier::FromEnvironment(), nullptr);
    }
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(Notifier::FromEnvironment(), nullptr);
}

// A receiver that reads nothing: once its queue is full, each send returns at once, dropped.
TEST_F(NotifierTest, ASendToAFullQueueReturnsAtOnce) {
    Receiver receiver(directory_.File("notify"));
    ASSERT_TRUE(receiver.Bound());
    ::setenv("NOTIFY_SOCKET", (directory_.File("notify")).c_str(), 1);
    std::unique_ptr<Notifier> notifier = Notifier::FromEnvironment();
    ASSERT_NE(notifier, nullptr);
    // Far more than any queue of datagrams holds (net.unix.max_dgram_qlen, the socket buffer).
    for (int i = 0; i < 100'000; ++i) notifier->Send("WATCHDOG=1");
    EXPECT_EQ(receiver.Receive(), "WATCHDOG=1");
}

}  // namespace
}  // namespace skerro::telemetry
