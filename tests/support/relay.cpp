#include "tests/support/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "tests/support/free_port.h"

namespace skerro::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes of a connection's past kept for a pattern that two reads cut in two: longer than any
// pattern a test holds at.
constexpr std::size_t kPassedKept = 64;
// The first bytes that a client sends, by which a connection is spared from a cut.
constexpr std::size_t kOpeningKept = 1024;

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// One relayed connection: per direction a reader that stamps what arrives and a writer that
// passes it on once its time has come.
class Relay::Link {
public:
    Link(Relay& relay, int client, int server) : relay_(relay), client_(client), server_(server) {
        for (Direction* direction : {&up_, &down_}) {
            const int from = direction == &up_ ? client_ : server_;
            const int to = direction == &up_ ? server_ : client_;
            threads_.emplace_back([this, direction, from] { read(*direction, from); });
            threads_.emplace_back([this, direction, to] { write(*direction, to); });
        }
    }

    ~Link() {
        Cut();
        for (std::thread& thread : threads_) thread.join();
        ::close(client_);
        ::close(server_);
    }

    void Cut() {
        ::shutdown(client_, SHUT_RDWR);
        ::shutdown(server_, SHUT_RDWR);
        for (Direction* direction : {&up_, &down_}) {
            std::lock_guard guard(direction->lock);
            direction->ended = true;
            direction->chunks.clear();
            direction->changed.notify_all();
        }
        std::lock_guard guard(holdLock_);
        cut_ = true;
        holdChanged_.notify_all();
    }

    // Whether the client sent `pattern` among its first bytes.
    bool Began(std::string_view pattern) {
        std::lock_guard guard(up_.lock);
        return opening_.find(pattern) != std::string::npos;
    }

    // Lets the held bytes go as `release` says.
    void Let(Release release) {
        std::lock_guard guard(holdLock_);
        release_ = release;
        holdChanged_.notify_all();
    }

private:
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };
    struct Direction {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<Chunk> chunks;
        bool ended = false;
    };

    void read(Direction& direction, int from) {
        std::vector<char> buffer(64 * 1024);
        while (true) {
            ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0 && &direction == &down_) {
                if (const auto fate = answerFate(); fate == Release::kSwallowTheAnswer) {
                    relay_.answered();
                    continue;
                } else if (fate) {
                    Cut();
                    if (*fate == Release::kDuplicate) replay();
                    relay_.answered();
                    return;
                }
            }
            std::lock_guard guard(direction.lock);
            if (n <= 0) {
                direction.ended = true;
            } else {
                direction.chunks.push_back(
                    {Clock::now() + relay_.options_.delay,
                     std::string(buffer.data(), static_cast<std::size_t>(n))});
                if (&direction == &up_ && opening_.size() < kOpeningKept) {
                    opening_ += direction.chunks.back().bytes.substr(
                        0, kOpeningKept - opening_.size());
                }
            }
            direction.changed.notify_all();
            if (n <= 0) return;
        }
    }

    void write(Direction& direction, int to) {
        std::string passed;  // the last bytes passed on, for a pattern across two reads
        std::unique_lock guard(direction.lock);
        while (true) {
            direction.changed.wait(guard,
                                   [&] { return direction.ended || !direction.chunks.empty(); });
            if (direction.chunks.empty()) break;  // ended, and everything went on
            const Chunk& first = direction.chunks.front();
            if (relay_.stall_) {
                // Looked at again every few milliseconds until the stall ends.
                direction.changed.wait_for(guard, std::chrono::milliseconds(5));
                continue;
            }
            if (Clock::now() < first.due) {
                direction.changed.wait_until(guard, first.due);
                continue;
            }
            std::string bytes = std::move(direction.chunks.front().bytes);
            direction.chunks.pop_front();
            guard.unlock();
            std::optional<Release> release;
            if (&direction == &up_ && relay_.holds(*this, passed, bytes)) release = awaitRelease();
            if (release == Release::kCut) {
                Cut();
                guard.lock();
                break;
            }
            bool written = false;
            {
                // Whatever the server sends once these bytes have started to go is their answer.
                std::lock_guard hold(holdLock_);
                written = writeAll(to, bytes);
                if (release && release != Release::kDeliver) answerFate_ = release;
                if (answerFate_ == Release::kDuplicate) sentSinceHeld_ += bytes;
            }
            passed += bytes;
            if (passed.size() > kPassedKept) passed.erase(0, passed.size() - kPassedKept);
            guard.lock();
            if (!written) break;
        }
        // The other side learns of the end as it would without the relay.
        ::shutdown(to, SHUT_WR);
    }

    // Waits until the held bytes are let go, or the connection is cut.
    Release awaitRelease() {
        std::unique_lock guard(holdLock_);
        holdChanged_.wait(guard, [this] { return cut_ || release_.has_value(); });
        return cut_ ? Release::kCut : *release_;
    }

    // What becomes of the server's answer: nothing when it goes to the client.
    std::optional<Release> answerFate() {
        std::lock_guard guard(holdLock_);
        return answerFate_;
    }

    // Sends what the client sent from the held bytes on to the server once more, on a new
    // connection, and waits for the first bytes of the answer: the server has then carried it
    // out. The server answers only a whole command, so the copy is whole once the first answer
    // came.
    void replay() {
        std::string copy;
        {
            std::lock_guard guard(holdLock_);
            copy = sentSinceHeld_;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = LoopbackSocketAddress(relay_.targetPort_);
        const timeval patience{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
        if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 &&
            writeAll(server, copy)) {
            char answer[1];
            while (::recv(server, answer, sizeof(answer), 0) < 0 && errno == EINTR) {
            }
        }
        ::close(server);
    }

    Relay& relay_;
    const int client_;
    const int server_;
    Direction up_;         // client to server
    Direction down_;       // server to client
    std::string opening_;  // the client's first bytes, under up_.lock
    std::mutex holdLock_;
    std::condition_variable holdChanged_;
    std::optional<Release> release_;
    bool cut_ = false;
    std::optional<Release> answerFate_;  // set once the held bytes started to go
    std::string sentSinceHeld_;          // with kDuplicate, the bytes to send again
    std::vector<std::thread> threads_;   // last: they use everything above
};

Relay::Relay(int targetPort, Options options) : targetPort_(targetPort), options_(options) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackSocketAddress(0);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("relay cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

Relay::~Relay() {
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        ::shutdown(listener_, SHUT_RDWR);
    }
    acceptor_.join();
    links_.clear();
    ::close(listener_);
}

std::string Relay::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void Relay::acceptLoop() {
    while (true) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was shut down
        }
        std::lock_guard guard(lock_);
        if (stopped_ || refuse_) {
            ::close(client);
            if (stopped_) return;
            continue;
        }
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = LoopbackSocketAddress(targetPort_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
            ::close(server);
            ::close(client);
            continue;
        }
        ++accepted_;
        links_.push_back(std::make_unique<Link>(*this, client, server));
    }
}

bool Relay::holds(Link& link, std::string_view passed, std::string_view bytes) {
    std::lock_guard guard(lock_);
    if (!holdPattern_) return false;
    if ((std::string(passed) + std::string(bytes)).find(*holdPattern_) == std::string::npos) {
        return false;
    }
    holdPattern_.reset();
    held_ = &link;
    heldChanged_.notify_all();
    return true;
}

void Relay::HoldAt(std::string pattern) {
    std::lock_guard guard(lock_);
    holdPattern_ = std::move(pattern);
    held_ = nullptr;
    answered_ = false;
}

bool Relay::WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return heldChanged_.wait_for(guard, timeout, [this] { return held_ != nullptr; });
}

bool Relay::WaitAnswered(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return heldChanged_.wait_for(guard, timeout, [this] { return answered_; });
}

void Relay::answered() {
    std::lock_guard guard(lock_);
    answered_ = true;
    heldChanged_.notify_all();
}

void Relay::ReleaseHeld(Release release) {
    std::lock_guard guard(lock_);
    if (held_ != nullptr) held_->Let(release);
    held_ = nullptr;
}

void Relay::CutAll(std::string_view sparing) {
    std::lock_guard guard(lock_);
    for (auto& link : links_) {
        if (sparing.empty() || !link->Began(sparing)) link->Cut();
    }
}

void Relay::Refuse(bool refuse) {
    std::lock_guard guard(lock_);
    refuse_ = refuse;
}

void Relay::Stall(bool stall) { stall_ = stall; }

std::size_t Relay::Accepted() const {
    std::lock_guard guard(lock_);
    return accepted_;
}

}  // namespace skerro::testing
