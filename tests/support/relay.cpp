#include "tests/support/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "tests/support/free_port.h"

namespace skerro::testing {
namespace {

using Clock = std::chrono::steady_clock;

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
            std::lock_guard guard(direction.lock);
            if (n <= 0) {
                direction.ended = true;
            } else {
                direction.chunks.push_back(
                    {Clock::now() + relay_.options_.delay,
                     std::string(buffer.data(), static_cast<std::size_t>(n))});
            }
            direction.changed.notify_all();
            if (n <= 0) return;
        }
    }

    void write(Direction& direction, int to) {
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
            const bool written = writeAll(to, bytes);
            guard.lock();
            if (!written) break;
        }
        // The other side learns of the end as it would without the relay.
        ::shutdown(to, SHUT_WR);
    }

    Relay& relay_;
    const int client_;
    const int server_;
    Direction up_;    // client to server
    Direction down_;  // server to client
    std::vector<std::thread> threads_;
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

void Relay::CutAll() {
    std::lock_guard guard(lock_);
    for (auto& link : links_) link->Cut();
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
