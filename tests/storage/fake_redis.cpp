/*
 * Plays a Redis server whose answers come from a test's script. Each connection runs serve, which
 * parses the incoming bytes into commands, records each one, asks the script for an action and
 * carries it out. Where the script returns nothing, HELLO gets a built-in reply and other commands
 * an error. The record is shared between connections and the test's own thread, so it is read and
 * written under a lock. The two script builders add transactions and a Sentinel's answers.
 */
#include "tests/storage/fake_redis.h"

#include <sys/socket.h>

#include <map>
#include <memory>

#include "storage/resp_reader.h"

namespace skerro::testing {

FakeRedis::FakeRedis(Script script)
    : script_(std::move(script)), server_([this](int fd, int number) { serve(fd, number); }) {}

int FakeRedis::Count(std::string_view name) const {
    std::lock_guard guard(lock_);
    int count = 0;
    for (const auto& command : commands_) count += !command.empty() && command[0] == name;
    return count;
}

std::vector<std::vector<std::string>> FakeRedis::Commands() const {
    std::lock_guard guard(lock_);
    return commands_;
}

FakeRedis::Script FakeRedis::WithTransactions(Script script) {
    struct Transactions {
        std::mutex lock;
        std::map<int, std::vector<std::vector<std::string>>> queued;  // by connection
    };
    // Held by shared pointer, so copies of the returned script work on the same queues.
    auto open = std::make_shared<Transactions>();
    return [script = std::move(script), open](const std::vector<std::string>& command,
                                              int connection) -> std::optional<Action> {
        std::unique_lock guard(open->lock);
        auto transaction = open->queued.find(connection);
        if (command[0] == "MULTI") {
            // Creates an empty queue if there is none; its presence is what marks this connection
            // as inside a transaction.
            open->queued[connection];
            return Action{"+OK\r\n"};
        }
        if (transaction == open->queued.end()) {
            // The script runs without the lock, so a slow one does not hold up the other
            // connections.
            guard.unlock();
            return script(command, connection);
        }
        if (command[0] != "EXEC") {
            transaction->second.push_back(command);
            return Action{"+QUEUED\r\n"};
        }
        std::vector<std::vector<std::string>> queued = std::move(transaction->second);
        // The transaction is over before the queued commands run, so the next command goes
        // straight to the script.
        open->queued.erase(transaction);
        guard.unlock();
        // Two queued commands answered "+OK" and ":1" give "*2", "+OK", ":1", each with its line
        // end. The count is written first, so each scripted reply must be one complete value.
        std::string replies = "*" + std::to_string(queued.size()) + "\r\n";
        for (const auto& each : queued) {
            std::optional<Action> action = script(each, connection);
            if (!action) action = Action{"-ERR unscripted\r\n"};
            // One closing action drops the whole EXEC answer, including replies already gathered.
            if (action->close) return Action{"", true};
            replies += action->reply;
        }
        return Action{std::move(replies)};
    };
}

void FakeRedis::serve(int fd, int connection) {
    storage::RespReader reader;
    while (true) {
        // An outer failure means malformed input and ends the connection; an empty inner value
        // means that the command is still incomplete and more bytes are needed.
        auto next = reader.Next();
        if (!next) return;
        if (!*next) {
            char buffer[4096];
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) return;
            reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        std::vector<std::string> command;
        for (storage::Reply& part : (*next)->elements) command.push_back(std::move(part.text));
        {
            std::lock_guard guard(lock_);
            // Recorded before the script runs, so Count also sees commands that are never
            // answered.
            commands_.push_back(command);
        }
        std::optional<Action> action = script_(command, connection);
        if (!action) {
            const bool hello = !command.empty() && command[0] == "HELLO";
            action = Action{hello ? std::string(kHelloReply) : "-ERR unscripted\r\n"};
        }
        // An empty reply is not written at all, which lets a script stay silent.
        if (!action->reply.empty() && !LoopbackServer::WriteAll(fd, action->reply)) return;
        if (action->close) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

FakeRedis::Script FakeRedis::StaleSentinel(int port) {
    const std::string number = std::to_string(port);
    return [number](const std::vector<std::string>& command, int) -> std::optional<Action> {
        if (command[0] != "SENTINEL") return std::nullopt;
        if (command[1] == "MASTER") {
            return Action{.reply = "%1\r\n$12\r\nconfig-epoch\r\n$1\r\n0\r\n"};
        }
        return Action{.reply = "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(number.size()) +
                               "\r\n" + number + "\r\n"};
    };
}

}  // namespace skerro::testing
