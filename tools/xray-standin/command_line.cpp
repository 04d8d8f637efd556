/*
 * Turns the program's arguments into one Command value, or into an error that says what is wrong.
 * ParseCommandLine looks at the first argument and picks help, a client subcommand or the server.
 * Both of the latter first collect their options into a map with readOptions, which refuses names
 * they do not list, and then take typed values out of it with the small helpers for defaults,
 * required text, addresses and byte counts. Nothing is connected to or started here, and no state
 * is kept between calls.
 */
#include "tools/xray-standin/command_line.h"

#include <charconv>
#include <map>

namespace skerro::standin {
namespace {

// Kept by hand beside the parser: the option names, defaults and subcommands told here are spelled
// out again in serve, client and ParseCommandLine, so a change in one place needs the other.
constexpr std::string_view kUsage =
    "usage:\n"
    "  skerro-xray-standin [--listen HOST:PORT] [--inbound TAG]... [--without-stats]\n"
    "      serve the proxy API stand-in (default 127.0.0.1:1111, one inbound \"vless-inbound\";\n"
    "      port 0 picks a free port). Prints \"listening on HOST:PORT\" once ready and one line\n"
    "      per call; SIGINT or SIGTERM stops it. With --without-stats it serves no stats\n"
    "      service: every GetStats, QueryStats and GetSysStats fails with UNIMPLEMENTED.\n"
    "  skerro-xray-standin traffic [--server HOST:PORT] --email EMAIL [--uplink BYTES]\n"
    "                              [--downlink BYTES]\n"
    "      add bytes to a user's traffic counters (at least one of the two)\n"
    "  skerro-xray-standin users [--server HOST:PORT] [--inbound TAG]\n"
    "      list the users of an inbound: EMAIL level=N id=ID flow=FLOW encryption=ENC\n"
    "  skerro-xray-standin forget [--server HOST:PORT] [--inbound TAG] --email EMAIL\n"
    "      take a user out of an inbound, as if the proxy had lost it\n"
    "  skerro-xray-standin counter [--server HOST:PORT] --name NAME\n"
    "      print a counter's value without resetting it\n"
    "  skerro-xray-standin restart [--server HOST:PORT]\n"
    "      start again as a restarted proxy: every inbound without users, no counter, uptime and\n"
    "      runtime figures from zero; the server and its connections stay up\n"
    "  skerro-xray-standin read-with-reset [--server HOST:PORT] [--pattern TEXT]\n"
    "      read and zero every counter whose name contains TEXT (all without it), as another\n"
    "      reader with reset would; prints NAME VALUE lines\n"
    "  skerro-xray-standin help\n"
    "The client subcommands talk to 127.0.0.1:1111 and inbound \"vless-inbound\" by default.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments.\n";

// The options given to one subcommand: each at most once, except those allowed to repeat. A flag
// takes no value and is held with an empty one.
using Options = std::map<std::string, std::vector<std::string>, std::less<>>;

bool listed(std::span<const std::string_view> names, std::string_view name) {
    for (std::string_view listedName : names) {
        if (listedName == name) return true;
    }
    return false;
}

// Walks the arguments once, taking a name and, unless it is a flag, the argument after it. For
// `--inbound a --inbound b` with `--inbound` repeatable the map holds one entry with the values a
// and b, in that order. Each entry it returns has at least one value, which is why the helpers
// below may call front() unchecked.
Result<Options> readOptions(std::span<const std::string_view> arguments,
                            std::span<const std::string_view> known,
                            std::string_view repeatable = {},
                            std::span<const std::string_view> flags = {}) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view name = arguments[i];
        const bool flag = listed(flags, name);
        if (!flag && !listed(known, name)) return Fail("unknown argument " + std::string(name));
        if (!flag && i + 1 == arguments.size()) return Fail(std::string(name) + " needs a value");
        std::vector<std::string>& values = options[std::string(name)];
        // operator[] has just created the entry if the name is new, so an empty list means a first
        // sighting. An empty value still counts as one, which makes a repeated flag an error as
        // well.
        if (!values.empty() && name != repeatable) {
            return Fail(std::string(name) + " given more than once");
        }
        // The argument after a name is taken as its value whatever it looks like: `--email
        // --uplink` gives the e-mail `--uplink`. The check above has made sure that the index
        // stays in range.
        values.emplace_back(flag ? std::string_view() : arguments[++i]);
    }
    return options;
}

// The fallback stands in for an absent option only; one given with an empty value yields the empty
// text.
std::string valueOr(const Options& options, std::string_view name, std::string_view fallback) {
    auto found = options.find(name);
    return found == options.end() ? std::string(fallback) : found->second.front();
}

// Unlike valueOr, treats an option given with an empty value the same as one left out.
Result<std::string> required(const Options& options, std::string_view name) {
    auto found = options.find(name);
    if (found == options.end() || found->second.front().empty()) {
        return Fail(std::string(name) + " is required");
    }
    return found->second.front();
}

// HOST:PORT with a host and a decimal port; port 0 only where `allowZero`.
Result<std::string> address(std::string text, bool allowZero) {
    // The last colon splits host from port, so a host with colons of its own works: `[::1]:1111`
    // is cut before 1111.
    std::size_t colon = text.rfind(':');
    unsigned port = 0;
    if (colon == std::string::npos || colon == 0) return Fail("not HOST:PORT: " + text);
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, port);
    // from_chars takes no sign or blank for an unsigned number, and `end` must reach the end of
    // the text: `80x` stops at the x and is refused. 70000 parses but is over 65535, while a
    // number too large for `unsigned` is caught through `error`.
    if (first == last || error != std::errc() || end != last || port > 65535 ||
        (port == 0 && !allowZero)) {
        return Fail("bad port in " + text);
    }
    return text;
}

// An absent option is success with no value, which the caller can tell from a given 0.
Result<std::optional<std::int64_t>> bytes(const Options& options, std::string_view name) {
    auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    const std::string& text = found->second.front();
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars would accept a minus sign for a signed type, so it is refused by hand, `-0`
    // included. The largest count accepted is 9223372036854775807; one more fails through `error`.
    if (text.empty() || text.front() == '-' || error != std::errc() ||
        end != text.data() + text.size()) {
        return Fail(std::string(name) + " must be a count of bytes: " + text);
    }
    return value;
}

Result<Command> serve(std::span<const std::string_view> arguments) {
    constexpr std::string_view known[] = {"--listen", "--inbound"};
    constexpr std::string_view flags[] = {"--without-stats"};
    SKERRO_ASSIGN_OR_RETURN(Options options, readOptions(arguments, known, "--inbound", flags));
    ServeCommand command;
    if (options.contains("--without-stats")) command.stats = StatsServing::kAbsent;
    // Port 0 is allowed for listening, where the system picks a free port.
    SKERRO_ASSIGN_OR_RETURN(command.listen,
                            address(valueOr(options, "--listen", kDefaultAddress), true));
    // Tags given on the command line replace the default instead of joining it: with `--inbound a`
    // the default inbound is not served.
    command.inbounds = {std::string(kDefaultInbound)};
    if (auto given = options.find("--inbound"); given != options.end()) {
        command.inbounds = given->second;
    }
    for (const std::string& tag : command.inbounds) {
        if (tag.empty()) return Fail("--inbound must not be empty");
    }
    return command;
}

// A client must name the real port, so 0 is refused here.
Result<std::string> server(const Options& options) {
    return address(valueOr(options, "--server", kDefaultAddress), false);
}

// Expects a name that ParseCommandLine has already recognised. Each branch lists the options it
// knows, so `--email` given to `users` is an unknown argument and not silently dropped.
Result<Command> client(std::string_view name, std::span<const std::string_view> arguments) {
    if (name == "traffic") {
        constexpr std::string_view known[] = {"--server", "--email", "--uplink", "--downlink"};
        SKERRO_ASSIGN_OR_RETURN(Options options, readOptions(arguments, known));
        TrafficCommand command;
        SKERRO_ASSIGN_OR_RETURN(command.server, server(options));
        SKERRO_ASSIGN_OR_RETURN(command.email, required(options, "--email"));
        SKERRO_ASSIGN_OR_RETURN(command.uplink, bytes(options, "--uplink"));
        SKERRO_ASSIGN_OR_RETURN(command.downlink, bytes(options, "--downlink"));
        // Each amount may be left out, but not both. An explicit 0 counts as given, since the test
        // is for presence and not for the number.
        if (!command.uplink && !command.downlink) return Fail("--uplink or --downlink is required");
        return command;
    }
    if (name == "users") {
        constexpr std::string_view known[] = {"--server", "--inbound"};
        SKERRO_ASSIGN_OR_RETURN(Options options, readOptions(arguments, known));
        UsersCommand command;
        SKERRO_ASSIGN_OR_RETURN(command.server, server(options));
        command.inbound = valueOr(options, "--inbound", kDefaultInbound);
        return command;
    }
    if (name == "forget") {
        constexpr std::string_view known[] = {"--server", "--inbound", "--email"};
        SKERRO_ASSIGN_OR_RETURN(Options options, readOptions(arguments, known));
        ForgetCommand command;
        SKERRO_ASSIGN_OR_RETURN(command.server, server(options));
        command.inbound = valueOr(options, "--inbound", kDefaultInbound);
        SKERRO_ASSIGN_OR_RETURN(command.email, required(options, "--email"));
        return command;
    }
    if (name == "restart") {
        constexpr std::string_view known[] = {"--server"};
        SKERRO_ASSIGN_OR_RETURN(Options options, readOptions(arguments, known));
        RestartCommand command;
        SKERRO_ASSIGN_OR_RETURN(command.server, server(options));
        return command;
    }
    if (name == "read-with-reset") {
        constexpr std::string_view known[] = {"--server", "--pattern"};
        SKERRO_ASSIGN_OR_RETURN(Options options, readOptions(arguments, known));
        ReadWithResetCommand command;
        SKERRO_ASSIGN_OR_RETURN(command.server, server(options));
        command.pattern = valueOr(options, "--pattern", "");
        return command;
    }
    // Reached for `counter`, the one name without a test of its own. A subcommand added to the
    // list in ParseCommandLine but not given a branch above would be parsed as a counter command.
    constexpr std::string_view known[] = {"--server", "--name"};
    SKERRO_ASSIGN_OR_RETURN(Options options, readOptions(arguments, known));
    CounterCommand command;
    SKERRO_ASSIGN_OR_RETURN(command.server, server(options));
    SKERRO_ASSIGN_OR_RETURN(command.name, required(options, "--name"));
    return command;
}

}  // namespace

std::string_view Usage() { return kUsage; }

// No arguments at all mean the server with its defaults. The first argument decides the rest:
// after a help word the remaining arguments are not looked at, and after a client subcommand only
// what follows the name is passed on.
Result<Command> ParseCommandLine(std::span<const std::string_view> arguments) {
    if (!arguments.empty()) {
        std::string_view name = arguments.front();
        if (name == "help" || name == "--help" || name == "-h") return HelpCommand{};
        if (name == "traffic" || name == "users" || name == "forget" || name == "counter" ||
            name == "restart" || name == "read-with-reset") {
            return client(name, arguments.subspan(1));
        }
        // The server has no subcommand word, so a first argument with `--` is taken as one of its
        // options and the whole list goes to serve, which reports those it does not know. A bare
        // word, or one with a single dash, ends here.
        if (!name.starts_with("--")) return Fail("unknown subcommand " + std::string(name));
    }
    return serve(arguments);
}

}  // namespace skerro::standin
