/*
 * Sends one command over a fresh loopback TCP connection and flattens the reply into text.
 * RespCall opens a Connection, which logs in first when there is a password; Call then writes the
 * encoded command and feeds received bytes to the reader until a whole reply comes out, and
 * appendRaw renders it. The login and the command share one socket and one reader, so their order
 * matters. Failures found on the way leave through fail as an exception.
 */
#include "tests/support/resp_call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "common/system_error.h"
#include "storage/command_writer.h"
#include "storage/resp_reader.h"

namespace skerro::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("redis-cli failed: " + what);
}

// One connection, closed when it goes.
class Connection {
public:
    Connection(int port, std::chrono::milliseconds wait) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) fail("socket: " + SystemErrorText(errno));
        // Splits milliseconds into seconds and microseconds, as tv_usec must stay below a million:
        // 1500 ms becomes 1 s and 500000 us. The limit holds for each blocking socket call
        // separately, and zero would mean no limit.
        timeval timeout{.tv_sec = static_cast<time_t>(wait.count() / 1000),
                        .tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            fail("connect to port " + std::to_string(port) + ": " + SystemErrorText(errno));
        }
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    storage::Reply Call(const std::vector<std::string>& args) {
        std::vector<std::string_view> views(args.begin(), args.end());
        std::string command;
        storage::AppendCommand(command, views);
        // A send may take only part of the command, so the next one goes on from the offset
        // reached.
        for (std::size_t sent = 0; sent < command.size();) {
            const ssize_t written = ::send(fd_, command.data() + sent, command.size() - sent,
                                           MSG_NOSIGNAL);
            if (written <= 0) fail("send: " + SystemErrorText(errno));
            sent += static_cast<std::size_t>(written);
        }
        // The reader is asked before the socket, since a reply may need several reads. An empty
        // optional means that more bytes are needed, while an error ends the call.
        while (true) {
            Result<std::optional<storage::Reply>> reply = reader_.Next();
            if (!reply) fail(reply.error().message);
            if (*reply) return **std::move(reply);
            std::span<char> room = reader_.Prepare(64 * 1024);
            const ssize_t received = ::recv(fd_, room.data(), room.size(), 0);
            if (received == 0) fail("the server closed the connection");
            if (received < 0) fail("recv: " + SystemErrorText(errno));
            reader_.Commit(static_cast<std::size_t>(received));
        }
    }

private:
    int fd_;
    storage::RespReader reader_;
};

// Recurses into aggregates, so nesting disappears: an array of 1, nil and "a" gives "1\n\na", the
// nil leaving an empty line. An empty array adds nothing.
void appendRaw(std::string& out, const storage::Reply& reply) {
    if (reply.IsAggregate()) {
        for (std::size_t i = 0; i < reply.elements.size(); ++i) {
            if (i > 0) out += '\n';
            appendRaw(out, reply.elements[i]);
        }
        return;
    }
    switch (reply.type) {
        case storage::ReplyType::kNull:
            return;
        case storage::ReplyType::kInteger:
            out += std::to_string(reply.integer);
            return;
        case storage::ReplyType::kError:
            out += reply.text;
            out += '\n';
            return;
        default:
            out += reply.text;
    }
}

}  // namespace

std::string RespCall(int port, const std::string& password, const std::vector<std::string>& args,
                     std::chrono::milliseconds wait) {
    Connection connection(port, wait);
    if (!password.empty()) {
        const storage::Reply auth = connection.Call({"AUTH", password});
        // Only a refused login throws. An error reply to the command itself is returned as text,
        // so callers have to look for it there.
        if (auth.type == storage::ReplyType::kError) fail("AUTH: " + auth.text);
    }
    std::string out;
    appendRaw(out, connection.Call(args));
    return out;
}

}  // namespace skerro::testing
