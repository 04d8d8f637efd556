/*
 * Runs a real redis-server from a configuration file written into a scratch directory. The
 * constructor picks ports, writes the file and launches, with new ports on each try; a later start
 * reuses the file and so keeps the port, which lets clients reconnect to the same address. A null
 * process means stopped, and stopping, starting and signalling all check for it. Commands are sent
 * from the test process rather than through a client program.
 */
#include "tests/support/redis_server.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/resp_call.h"

namespace skerro::testing {
namespace {

constexpr const char* kServer = "/usr/bin/redis-server";
constexpr int kStartTries = 3;  // another process may take the free port first

}  // namespace

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        port_ = FreePort();
        {
            std::ofstream config(configPath());
            // The empty save turns snapshots off, so without the append-only file a restarted
            // server comes back empty. With it, appendfsync always syncs writes before they are
            // answered.
            config << "port " << port_ << "\nbind 127.0.0.1\nsave \"\"\ndir " << directory_.Path()
                   << "\n";
            config << (options_.appendOnly ? "appendonly yes\nappendfsync always\n"
                                           : "appendonly no\n");
            if (!options_.password.empty()) config << "requirepass " << options_.password << "\n";
            if (options_.unixSocket)
                config << "unixsocket " << SocketPath() << "\nunixsocketperm 700\n";
            if (options_.tls) {
                // The TLS port is a second listener beside the plain one, and is also chosen anew
                // on each try.
                tlsPort_ = FreePort();
                config << "tls-port " << tlsPort_ << "\ntls-cert-file " << options_.tls->cert
                       << "\ntls-key-file " << options_.tls->key << "\ntls-ca-cert-file "
                       << options_.tls->ca << "\ntls-auth-clients " << options_.tls->authClients
                       << "\n";
            }
            // The test's own lines come last, so they can override a single-valued setting written
            // above.
            for (const std::string& line : options_.config) config << line << "\n";
        }
        if (launch()) return;
    }
    throw std::runtime_error("redis-server did not start");
}

bool RedisServer::launch() {
    std::vector<std::string> argv = {kServer, configPath()};
    if (options_.sentinel) argv.push_back("--sentinel");
    process_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{.argv = argv, .environment = EnvironmentWith({})});
    // Three conditions, in order: the port accepts connections, commands are answered, and our
    // process is still alive. The last one rules out a foreign server that took the port and
    // answered instead.
    if (WaitForPort(port_) && answersCommands() && !process_->WaitForExit(std::chrono::milliseconds(0))) {
        return true;
    }
    process_.reset();
    return false;
}

RedisServer::~RedisServer() { Stop(); }

bool RedisServer::answersCommands() const {
    // A server that loads its data answers every command with LOADING until it is done.
    return Eventually(
        [&] {
            try {
                // An error reply or a failed connection surfaces as a runtime_error and counts as
                // not ready yet, so polling goes on.
                return RespCall(port_, options_.password, {"PING"}) == "PONG";
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        std::chrono::seconds(20), std::chrono::milliseconds(5));
}

std::string RedisServer::Address() const { return LoopbackAddress(port_); }

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
    // In the test process: tests that poll a server this way would otherwise start a program
    // every few milliseconds.
    return RespCall(port_, options_.password, args);
}

void RedisServer::Start() {
    if (process_ != nullptr) return;
    // Only one try here, since the port is fixed by the file and a new one would break the address
    // already handed out.
    if (!launch()) throw std::runtime_error("redis-server did not start again");
}

void RedisServer::Signal(int signal) const {
    if (process_ != nullptr) process_->Signal(signal);
}

void RedisServer::Stop() {
    if (process_ == nullptr) return;
    // SIGKILL leaves the server no chance to save or say goodbye, as in a crash. The wait then
    // lets the process end before its handle is dropped.
    process_->Signal(SIGKILL);
    process_->WaitForExit(std::chrono::seconds(10));
    process_.reset();
}

std::map<std::string, std::string> CliPairs(const std::string& output) {
    std::istringstream lines(output);
    std::map<std::string, std::string> pairs;
    // A name without a value line after it is dropped, and a repeated name keeps its last value.
    for (std::string name, value; std::getline(lines, name) && std::getline(lines, value);) {
        pairs[name] = value;
    }
    return pairs;
}

int CommandCalls(const RedisServer& redis, std::string_view command) {
    const std::string stats = redis.Cli({"INFO", "commandstats"});
    // The colon ends the name, so "get" doesn't match the entry of "getex". A command that was
    // never called has no entry, hence 0.
    const std::size_t line = stats.find("cmdstat_" + std::string(command) + ":");
    if (line == std::string::npos) return 0;
    const std::string_view entry =
        std::string_view(stats).substr(line, stats.find('\n', line) - line);
    // Calls run (a refusal such as WRONGTYPE among them), and calls rejected before they ran (an
    // ACL).
    auto value = [&](std::string_view name) {
        const std::size_t at = entry.find(name);
        return at == std::string_view::npos
                   ? 0
                   : std::stoi(std::string(entry.substr(at + name.size())));
    };
    // The leading colon and comma tell the two counts apart, as "calls=" also ends
    // "rejected_calls=". An entry with calls=3 and rejected_calls=1 gives 4; stoi stops at the
    // comma after each number.
    return value(":calls=") + value(",rejected_calls=");
}

}  // namespace skerro::testing
