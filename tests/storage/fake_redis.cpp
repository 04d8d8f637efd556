#include "tests/storage/fake_redis.h"

#include <sys/socket.h>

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

void FakeRedis::serve(int fd, int connection) {
    storage::RespReader reader;
    while (true) {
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
            commands_.push_back(command);
        }
        std::optional<Action> action = script_(command, connection);
        if (!action) {
            const bool hello = !command.empty() && command[0] == "HELLO";
            action = Action{hello ? std::string(kHelloReply) : "-ERR unscripted\r\n"};
        }
        if (!action->reply.empty() && !LoopbackServer::WriteAll(fd, action->reply)) return;
        if (action->close) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace skerro::testing
