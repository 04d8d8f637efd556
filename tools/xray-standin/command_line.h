#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "tools/xray-standin/server.h"

namespace skerro::standin {

inline constexpr std::string_view kDefaultAddress = "127.0.0.1:1111";
inline constexpr std::string_view kDefaultInbound = "vless-inbound";

// Run the stand-in server.
struct ServeCommand {
    std::string listen;
    std::vector<std::string> inbounds;
    StatsServing stats = StatsServing::kServed;
};

// Client subcommands: each talks to a running stand-in at `server`.
struct TrafficCommand {
    std::string server;
    std::string email;
    std::optional<std::int64_t> uplink;
    std::optional<std::int64_t> downlink;
};
struct UsersCommand {
    std::string server;
    std::string inbound;
};
struct ForgetCommand {
    std::string server;
    std::string inbound;
    std::string email;
};
struct CounterCommand {
    std::string server;
    std::string name;
};
struct RestartCommand {
    std::string server;
};
struct ReadWithResetCommand {
    std::string server;
    std::string pattern;  // empty: every counter
};
struct HelpCommand {};

using Command = std::variant<ServeCommand, TrafficCommand, UsersCommand, ForgetCommand,
                             CounterCommand, RestartCommand, ReadWithResetCommand, HelpCommand>;

// The usage text, ending in a line end.
std::string_view Usage();

// Reads the arguments after the program name; the error says what is wrong with them.
[[nodiscard]] Result<Command> ParseCommandLine(std::span<const std::string_view> arguments);

}  // namespace skerro::standin
