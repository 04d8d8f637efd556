// skerro-xray-standin: serves the stand-in of the proxy API, or, through a subcommand, changes
// and reads a running one (the demo script uses these).

#include <unistd.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/stop_signal.h"
#include "tools/xray-standin/command_line.h"
#include "tools/xray-standin/control_client.h"
#include "tools/xray-standin/line_sink.h"
#include "tools/xray-standin/server.h"

namespace {

using namespace skerro::standin;

// Exit status 1 means the command was understood but failed; main returns 2 for a command line it
// cannot parse.
int failed(const skerro::Error& error) {
    WriteLine(STDERR_FILENO, "skerro-xray-standin: " + error.message);
    return 1;
}

// Blocks until a stop signal arrives; the other run overloads do one thing and return.
int run(const ServeCommand& command) {
    // Caught before the ready line, so that a signal sent right after it stops the server
    // cleanly.
    skerro::CatchStopSignals();

    auto server = NewServer(ServerOptions{.listen = command.listen,
                                          .inbounds = command.inbounds,
                                          .log = StandardOutputSink(),
                                          .stats = command.stats});
    if (!server) return failed(server.error());
    // Prints the port really bound, so a caller that asked for port 0 can learn it from this line.
    // It also tells that the server already accepts calls.
    WriteLine(STDOUT_FILENO, "listening on " + (*server)->Address());
    skerro::WaitForStopSignal();
    (*server)->Shutdown();
    WriteLine(STDOUT_FILENO, "stopped");
    return 0;
}

int run(const TrafficCommand& command) {
    ControlClient client(command.server);
    if (auto done = client.AddTraffic(command.email, command.uplink, command.downlink); !done) {
        return failed(done.error());
    }
    return 0;
}

int run(const UsersCommand& command) {
    ControlClient client(command.server);
    auto users = client.Users(command.inbound);
    if (!users) return failed(users.error());
    for (const InboundUser& user : *users) {
        // Values are not quoted and empty ones are still printed, so a user without a flow shows
        // "flow=" and the fields keep their places.
        WriteLine(STDOUT_FILENO, user.email + " level=" + std::to_string(user.level) +
                                     " id=" + user.id + " flow=" + user.flow +
                                     " encryption=" + user.encryption);
    }
    return 0;
}

int run(const ForgetCommand& command) {
    ControlClient client(command.server);
    if (auto done = client.Forget(command.inbound, command.email); !done) {
        return failed(done.error());
    }
    return 0;
}

int run(const CounterCommand& command) {
    ControlClient client(command.server);
    auto value = client.Counter(command.name);
    if (!value) return failed(value.error());
    // Prints the bare number, with no name beside it, so that a script can use the output as it
    // is.
    WriteLine(STDOUT_FILENO, std::to_string(*value));
    return 0;
}

int run(const RestartCommand& command) {
    ControlClient client(command.server);
    if (auto done = client.Restart(); !done) return failed(done.error());
    return 0;
}

int run(const ReadWithResetCommand& command) {
    ControlClient client(command.server);
    auto counters = client.ReadWithReset(command.pattern);
    if (!counters) return failed(counters.error());
    // A pattern that matches nothing prints no lines and still exits with 0.
    for (const NamedCounter& counter : *counters) {
        WriteLine(STDOUT_FILENO, counter.name + " " + std::to_string(counter.value));
    }
    return 0;
}

int run(const HelpCommand&) {
    // Cuts the last character of the usage text because WriteLine adds a line end of its own.
    WriteLine(STDOUT_FILENO, std::string(Usage().substr(0, Usage().size() - 1)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Skips the program name. The views point into argv, which lasts as long as the program, so
    // nothing is copied.
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto command = ParseCommandLine(arguments);
    if (!command) {
        WriteLine(STDERR_FILENO, "skerro-xray-standin: " + command.error().message + "\n" +
                                     std::string(Usage().substr(0, Usage().size() - 1)));
        return 2;
    }
    // The overload of run is picked at compile time for each command type, so a new type in the
    // variant does not compile until it has a run of its own. Each overload must return int, as
    // std::visit needs one common result type.
    return std::visit([](const auto& chosen) { return run(chosen); }, *command);
}
