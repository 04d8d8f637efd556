// Whole accounting cycles against a local redis-server and the proxy-API stand-in, beside the
// floor under them: the same calls made bare, one after another, without the daemon's work in
// between. Then the daemon's resident memory with many active users.
//
//   cycle_bench [USERS=10000] [MEMORY_USERS=100000]

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/vless/manager.h"
#include "delivery/vless/requests.h"
#include "logger/logger.h"
#include "repository/repository.h"
#include "repository/user_key.h"
#include "storage/redis.h"
#include "tests/support/child_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/xray_standin.h"
#include "xray/app/proxyman/command/command.grpc.pb.h"
#include "xray/app/stats/command/command.grpc.pb.h"

namespace skerro {
namespace {

using Clock = std::chrono::steady_clock;
using delivery::vless::DownlinkCounter;
using delivery::vless::UplinkCounter;

std::string keyOf(int n) {
    char key[33];
    std::snprintf(key, sizeof(key), "%032x", n);
    return key;
}

std::string uuidOf(const std::string& key) { return *repository::UUIDOf(key); }

double microsecondsPer(Clock::duration total, int count) {
    return std::chrono::duration<double, std::micro>(total).count() / count;
}

// The daemon's logger at its default settings, writing to /dev/null.
std::shared_ptr<logger::Logger> devNullLogger() {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return logger::NewLogger({.Encode = "console", .Level = "debug", .Debug = true},
                             logger::NewFdOutput(fd), logger::NewFdOutput(STDERR_FILENO));
}

void cycleAgainstFloor(int users) {
    testing::RedisServer redis;
    testing::XrayStandin xray;
    auto log = devNullLogger();
    auto client =
        storage::NewRedis({.Endpoint = redis.Address(), .Password = "", .Proxy = ""}, log);
    auto repo = std::make_shared<repository::Repository>(repository::NewRepository(client));
    auto config = std::make_shared<delivery::vless::Config>(
        delivery::vless::Config{.Flow = "xtls-rprx-direct",
                                .Inbound = "vless-inbound",
                                .Endpoint = xray.Address(),
                                .Identifier = "nuvlat",
                                .Encryption = "none"});
    auto manager = delivery::vless::NewManager(config, log, repo, "5m");

    std::vector<std::string> keys;
    for (int i = 0; i < users; ++i) {
        keys.push_back(keyOf(i));
        const std::string uuid = uuidOf(keys.back());
        (void)client->Do({"HSET", "proxy_daily_quota_left", keys.back(), "1000000"});
        (void)manager->AddUser(uuid);
    }
    auto addTraffic = [&] {
        for (const std::string& key : keys) {
            xray.AddTraffic(uuidOf(key) + "@nuvlat", 1'048'576, 524'288);
        }
    };

    addTraffic();
    const auto cycleStart = Clock::now();
    manager->RunCycle();
    const auto cycle = Clock::now() - cycleStart;

    // The floor: per user one AlterInbound, two GetStats, two HINCRBYFLOAT and one HGET.
    addTraffic();
    auto channel = grpc::CreateChannel(xray.Address(), grpc::InsecureChannelCredentials());
    auto handler = xray::app::proxyman::command::HandlerService::NewStub(channel);
    auto stats = xray::app::stats::command::StatsService::NewStub(channel);
    const auto floorStart = Clock::now();
    Clock::duration grpcTime{};
    Clock::duration redisTime{};
    for (const std::string& key : keys) {
        const std::string uuid = uuidOf(key);
        const std::string email = uuid + "@nuvlat";
        auto grpcStart = Clock::now();
        {
            xray::app::proxyman::command::AlterInboundRequest request;
            delivery::vless::BuildAddUser(uuid, *config, request);
            grpc::ClientContext context;
            xray::app::proxyman::command::AlterInboundResponse response;
            (void)handler->AlterInbound(&context, request, &response);
        }
        for (const std::string& name : {UplinkCounter(email), DownlinkCounter(email)}) {
            xray::app::stats::command::GetStatsRequest request;
            request.set_name(name);
            request.set_reset(true);
            grpc::ClientContext context;
            xray::app::stats::command::GetStatsResponse response;
            (void)stats->GetStats(&context, request, &response);
        }
        auto redisStart = Clock::now();
        grpcTime += redisStart - grpcStart;
        (void)client->Do({"HINCRBYFLOAT", "proxy_daily_quota_left", key, "-1.5"});
        (void)client->Do({"HINCRBYFLOAT", "proxy_quota_left", key, "-1.5"});
        (void)client->Do({"HGET", "proxy_daily_quota_left", key});
        redisTime += Clock::now() - redisStart;
    }
    const auto floor = Clock::now() - floorStart;

    std::printf("accounting cycle, %d active users with traffic\n", users);
    std::printf("  cycle             %8.1f us per user  (%.2f s in all)\n",
                microsecondsPer(cycle, users), std::chrono::duration<double>(cycle).count());
    std::printf(
        "  floor             %8.1f us per user  (3 gRPC calls %.1f us + 3 Redis "
        "commands %.1f us)\n",
        microsecondsPer(floor, users), microsecondsPer(grpcTime, users),
        microsecondsPer(redisTime, users));
    std::printf("  cycle / floor     %8.2f\n",
                std::chrono::duration<double>(cycle) / std::chrono::duration<double>(floor));
}

long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

void daemonMemory(int users) {
    testing::RedisServer redis;
    testing::XrayStandin xray;
    // Store the users in batches through redis-cli's pipe mode.
    std::string commands;
    for (int i = 0; i < users; ++i) {
        commands += "SADD vless_users " + keyOf(i) + "\n";
        commands += "HSET proxy_daily_quota_left " + keyOf(i) + " 1000\n";
    }
    const std::string file = "/tmp/skerro-bench-users.txt";
    std::ofstream(file) << commands;
    const std::string load =
        "redis-cli -h 127.0.0.1 -p " + std::to_string(redis.Port()) + " < " + file + " > /dev/null";
    if (std::system(load.c_str()) != 0) std::fprintf(stderr, "seeding failed\n");
    std::remove(file.c_str());

    testing::ChildProcess daemon(
        {.argv = {SKERRO_BINARY},
         .environment = {"PATH=/usr/bin:/bin", "STORAGE_ENDPOINT=" + redis.Address(),
                         "STORAGE_PROXY=", "VLESS_ENDPOINT=" + xray.Address(), "CYCLE=1s",
                         "LOGGER_LEVEL=info"}});
    const auto start = Clock::now();
    if (!daemon.WaitForOutput("ready to accept vless connections", std::chrono::minutes(10))) {
        std::fprintf(stderr, "the daemon did not come up\n");
        return;
    }
    const auto registration = Clock::now() - start;
    const long afterStart = residentKilobytes(daemon.Pid());
    // A few cycles over every user.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("daemon with %d stored and active users\n", users);
    std::printf("  registration      %8.1f us per user  (%.1f s in all)\n",
                microsecondsPer(registration, users),
                std::chrono::duration<double>(registration).count());
    std::printf("  resident memory   %8.1f MB after start, %.1f MB after cycles\n",
                afterStart / 1024.0, residentKilobytes(daemon.Pid()) / 1024.0);
}

}  // namespace
}  // namespace skerro

int main(int argc, char** argv) {
    const int users = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int memoryUsers = argc > 2 ? std::atoi(argv[2]) : 100'000;
    skerro::cycleAgainstFloor(users);
    if (memoryUsers > 0) skerro::daemonMemory(memoryUsers);
}
