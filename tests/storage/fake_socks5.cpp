#include "tests/storage/fake_socks5.h"

#include <sys/socket.h>

namespace skerro::testing {

FakeSocks5::FakeSocks5(Script script)
    : script_(std::move(script)), server_([this](int fd, int) { serve(fd); }) {}

std::vector<FakeSocks5::Exchange> FakeSocks5::Exchanges() const {
    std::lock_guard guard(lock_);
    return exchanges_;
}

void FakeSocks5::serve(int fd) {
    Exchange exchange;
    auto finish = [&] {
        // Whatever else the client sends is kept until it closes.
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
            exchange.rest.append(buffer, static_cast<std::size_t>(n));
        }
        std::lock_guard guard(lock_);
        exchanges_.push_back(std::move(exchange));
    };
    // Version, method count, then the methods.
    if (!LoopbackServer::ReadExact(fd, exchange.greeting, 2) ||
        !LoopbackServer::ReadExact(fd, exchange.greeting,
                                   static_cast<unsigned char>(exchange.greeting[1])) ||
        !LoopbackServer::WriteAll(fd, script_.choice)) {
        return finish();
    }
    if (script_.choice != std::string("\x05\x00", 2)) return finish();
    // Version, command, reserved, address type, then the address by its type and the port.
    if (!LoopbackServer::ReadExact(fd, exchange.request, 4)) return finish();
    std::size_t rest = 2;
    switch (exchange.request[3]) {
        case 1:
            rest += 4;
            break;
        case 4:
            rest += 16;
            break;
        case 3:
            if (!LoopbackServer::ReadExact(fd, exchange.request, 1)) return finish();
            rest += static_cast<unsigned char>(exchange.request[4]);
            break;
        default:
            return finish();
    }
    if (!LoopbackServer::ReadExact(fd, exchange.request, rest)) return finish();
    LoopbackServer::WriteAll(fd, script_.reply);
    if (script_.hangUpAfterReply) ::shutdown(fd, SHUT_WR);
    finish();
}

}  // namespace skerro::testing
