#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/storage/loopback_server.h"

namespace skerro::testing {

// A scripted SOCKS5 proxy that answers the greeting and the CONNECT request with fixed bytes
// and records what each client sent; it connects nowhere. For what a real proxy will not do:
// choose user/password authentication, refuse every method, fail the CONNECT, speak another
// version.
class FakeSocks5 {
public:
    struct Script {
        std::string choice{"\x05\x00", 2};  // answer to the greeting
        std::string reply{"\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10};  // answer to CONNECT
        bool hangUpAfterReply = false;  // end the stream right after the reply
    };
    // What one client sent.
    struct Exchange {
        std::string greeting;
        std::string request;  // empty when the exchange stopped before it
        std::string rest;     // anything sent after, until the client closed
    };

    explicit FakeSocks5(Script script);

    std::string Address() const { return server_.Address(); }
    int Connections() const { return server_.Connections(); }
    // The exchanges of the clients that have closed their connection, in order.
    std::vector<Exchange> Exchanges() const;
    // Ends every connection and waits for their exchanges to be recorded.
    void Stop() { server_.Stop(); }

private:
    void serve(int fd);

    Script script_;
    mutable std::mutex lock_;
    std::vector<Exchange> exchanges_;
    LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace skerro::testing
