#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "tools/xray-standin/line_sink.h"
#include "tools/xray-standin/state.h"

namespace skerro::standin {

class CallHold;

// Whether the proxy's stats service is there: kAbsent serves it as a proxy configured without it
// answers, every call refused with UNIMPLEMENTED.
enum class StatsServing { kServed, kAbsent };

struct ServerOptions {
    std::string listen = "127.0.0.1:0";                     // HOST:PORT; port 0 picks a free one
    std::vector<std::string> inbounds = {"vless-inbound"};  // tags of the inbounds to create
    LineSink log;                                           // one line per call; none if empty
    StatsServing stats = StatsServing::kServed;
};

// The stand-in of the proxy API, serving on one port: the proxy's HandlerService.AlterInbound and
// StatsService (GetStats, QueryStats, GetSysStats) over an in-memory State, and the stand-in's
// own control service. Destroying it stops the server.
class Server {
public:
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int Port() const;             // the port it listens on (the chosen one for port 0)
    std::string Address() const;  // HOST:PORT with that port
    State& GetState();
    // What holds the stats calls back while a test makes the proxy hang.
    CallHold& StatsHold();

    // Stops taking calls; calls held are carried out, and calls under way end within a second.
    void Shutdown();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    friend Result<std::unique_ptr<Server>> NewServer(ServerOptions options);

    std::unique_ptr<Impl> impl_;
};

// Starts serving on options.listen; an error when it cannot listen there.
[[nodiscard]] Result<std::unique_ptr<Server>> NewServer(ServerOptions options);

}  // namespace skerro::standin
