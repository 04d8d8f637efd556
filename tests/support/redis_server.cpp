#include "tests/support/redis_server.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/free_port.h"

namespace skerro::testing {
namespace {

constexpr const char* kServer = "/usr/bin/redis-server";
constexpr const char* kCli = "/usr/bin/redis-cli";
constexpr int kStartTries = 3;  // another process may take the free port first

std::string makeDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "skerro-redis-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

RedisServer::RedisServer(Options options)
    : options_(std::move(options)), directory_(makeDirectory()) {
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        port_ = FreePort();
        {
            std::ofstream config(configPath());
            config << "port " << port_ << "\nbind 127.0.0.1\nsave \"\"\ndir " << directory_ << "\n";
            config << (options_.appendOnly ? "appendonly yes\nappendfsync always\n"
                                           : "appendonly no\n");
            if (!options_.password.empty()) config << "requirepass " << options_.password << "\n";
            if (options_.unixSocket)
                config << "unixsocket " << SocketPath() << "\nunixsocketperm 700\n";
            if (options_.tls) {
                tlsPort_ = FreePort();
                config << "tls-port " << tlsPort_ << "\ntls-cert-file " << options_.tls->cert
                       << "\ntls-key-file " << options_.tls->key << "\ntls-ca-cert-file "
                       << options_.tls->ca << "\ntls-auth-clients " << options_.tls->authClients
                       << "\n";
            }
            for (const std::string& line : options_.config) config << line << "\n";
        }
        if (launch()) return;
    }
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("redis-server did not start");
}

bool RedisServer::launch() {
    std::vector<std::string> argv = {kServer, configPath()};
    if (options_.sentinel) argv.push_back("--sentinel");
    process_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{.argv = argv, .environment = EnvironmentWith({})});
    if (WaitForPort(port_) && !process_->WaitForExit(std::chrono::milliseconds(0))) return true;
    process_.reset();
    return false;
}

RedisServer::~RedisServer() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string RedisServer::Address() const { return LoopbackAddress(port_); }

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kCli, "-h", "127.0.0.1", "-p", std::to_string(port_), "--raw"};
    if (!options_.password.empty()) {
        argv.insert(argv.end(), {"--no-auth-warning", "-a", options_.password});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess cli(ChildProcess::Options{.argv = argv, .environment = EnvironmentWith({})});
    if (cli.WaitForExit(std::chrono::seconds(10)) != 0) {
        throw std::runtime_error("redis-cli failed: " + cli.ErrorOutput());
    }
    std::string output = cli.Output();
    if (output.ends_with('\n')) output.pop_back();
    return output;
}

void RedisServer::Start() {
    if (process_ != nullptr) return;
    if (!launch()) throw std::runtime_error("redis-server did not start again");
}

void RedisServer::Signal(int signal) const {
    if (process_ != nullptr) process_->Signal(signal);
}

void RedisServer::Stop() {
    if (process_ == nullptr) return;
    process_->Signal(SIGKILL);
    process_->WaitForExit(std::chrono::seconds(10));
    process_.reset();
}

}  // namespace skerro::testing
