// Whole accounting cycles against a redis-server and the proxy-API stand-in, beside the
// sequential floor under them: what the same calls cost made one after another. First with the
// store on loopback, then with the store behind a relay that delays each direction, as a store
// reached through a tunnel is. Then the daemon itself: the registration of many stored users and
// its resident memory with them all active. Last, the cost of the metrics, of the usage journal
// and of charges under an identity (the charge script against transactions without identities,
// on loopback and remote, with Redis's own time per charge), cycles without and with each, in
// turns, against the same floor; and the store memory the marks of a node's day take. Last, the
// store reached over TLS beside cleartext, on loopback and remote.
//
//   cycle_bench [USERS=10000] [REMOTE_USERS=2000] [RTT_MS=50] [MEMORY_USERS=100000] [ROUNDS=5]

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "delivery/vless/accounting/journal_opening.h"
#include "delivery/vless/manager.h"
#include "delivery/vless/proxy/requests.h"
#include "logger/logger.h"
#include "repository/reset/charge_script.h"
#include "repository/repository.h"
#include "repository/user_key.h"
#include "storage/command_writer.h"
#include "storage/direct_dialer.h"
#include "storage/redis.h"
#include "telemetry/telemetry.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"
#include "tests/support/temp_directory.h"
#include "tests/support/tls_files.h"
#include "tests/support/users.h"
#include "tests/support/xray_standin.h"
#include "xray/app/proxyman/command/command.grpc.pb.h"
#include "xray/app/stats/command/command.grpc.pb.h"

namespace skerro {
namespace {

using Clock = std::chrono::steady_clock;
using delivery::vless::DownlinkCounter;
using delivery::vless::UplinkCounter;

std::string uuidOf(const std::string& key) { return *repository::UUIDOf(key); }

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double microsecondsPer(Clock::duration total, int count) {
    return std::chrono::duration<double, std::micro>(total).count() / count;
}

// The daemon's logger at its default settings, writing to /dev/null.
std::shared_ptr<logger::Logger> devNullLogger() {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return logger::NewLogger({.Encode = "console", .Level = "debug", .Debug = true},
                             logger::NewFdOutput(fd), logger::NewFdOutput(STDERR_FILENO));
}

// A Manager over a store at `storeAddress` and the stand-in, with `users` active users whose
// daily quota no cycle here uses up; with metrics served at `metrics` and a usage journal at
// `journal` unless they are empty, and the store reached as `tls` says.
struct Scene {
    Scene(testing::XrayStandin& standin, const std::string& storeAddress, int users,
          const std::string& metrics = "", const std::string& journal = "",
          const storage::TlsConfig& tls = {}, const std::string& counters = "reset",
          storage::Replication replication = {})
        : xray(standin) {
        auto log = devNullLogger();
        if (replication.replicas > 0) {
            // Each charge batch waits for replicas, as with Sentinels.
            storage::Client::Options options;
            options.address = storeAddress;
            options.replication = replication;
            options.logger = log;
            client = std::make_shared<storage::Client>(std::make_shared<storage::DirectDialer>(),
                                                       std::move(options));
        } else {
            client = storage::NewRedis({.Endpoint = storeAddress,
                                        .Password = "",
                                        .Proxy = "",
                                        .Journal = "",
                                        .Tls = tls},
                                       log)
                         .value();
        }
        auto repo = std::make_shared<repository::Repository>(repository::NewRepository(client));
        config = std::make_shared<delivery::vless::Config>(
            delivery::vless::Config{.Flow = "xtls-rprx-direct",
                                    .Inbound = "vless-inbound",
                                    .Endpoint = standin.Address(),
                                    .Identifier = "nuvlat",
                                    .Encryption = "none",
                                    .Counters = counters,
                                    .Node = "bench"});
        telemetry = *telemetry::NewTelemetry({.Listen = metrics}, log,
                                             [users = repo->VLess] { return users->CountUsers(); });
        manager = *delivery::vless::NewManager(
            config, log, repo, "5m",
            {.monitor = telemetry, .journal = *delivery::vless::OpenUsageJournal(journal, *log)});
        if (telemetry != nullptr) telemetry->Watch(manager->Cycle());
        std::vector<std::string> seeding;
        for (int i = 0; i < users; ++i) {
            keys.push_back(testing::UserKey(i));
            uuids.push_back(uuidOf(keys.back()));
            const std::string_view args[] = {"HSET", "proxy_daily_quota_left", keys.back(),
                                             "1000000"};
            storage::AppendCommand(seeding.emplace_back(), args);
            const std::string_view member[] = {"SADD", "vless_users", keys.back()};
            storage::AppendCommand(seeding.emplace_back(), member);
        }
        (void)client->Pipeline(seeding);
        manager->AddUsers(uuids, [](const std::string&, const Status&) {});
    }

    void addTraffic() {
        for (const std::string& uuid : uuids) xray.AddTraffic(uuid + "@nuvlat", 1'048'576, 524'288);
    }

    Clock::duration timeCycle() {
        addTraffic();
        const auto start = Clock::now();
        manager->RunCycle();
        return Clock::now() - start;
    }

    // The proxy calls of a cycle made bare, one after another: per user one AlterInbound and two
    // GetStats.
    Clock::duration bareProxyCalls() {
        auto channel = grpc::CreateChannel(xray.Address(), grpc::InsecureChannelCredentials());
        auto handler = xray::app::proxyman::command::HandlerService::NewStub(channel);
        auto stats = xray::app::stats::command::StatsService::NewStub(channel);
        Clock::duration total{};
        for (const std::string& uuid : uuids) {
            const auto start = Clock::now();
            xray::app::proxyman::command::AlterInboundRequest add;
            delivery::vless::BuildAddUser(uuid, *config, add);
            grpc::ClientContext addContext;
            xray::app::proxyman::command::AlterInboundResponse added;
            (void)handler->AlterInbound(&addContext, add, &added);
            const std::string email = uuid + "@nuvlat";
            for (const std::string& name : {UplinkCounter(email), DownlinkCounter(email)}) {
                xray::app::stats::command::GetStatsRequest request;
                request.set_name(name);
                request.set_reset(true);
                grpc::ClientContext context;
                xray::app::stats::command::GetStatsResponse response;
                (void)stats->GetStats(&context, request, &response);
            }
            total += Clock::now() - start;
        }
        return total;
    }

    // The store commands of a cycle made bare for the first `users` users, one after another:
    // per user two HINCRBYFLOAT and one HGET.
    Clock::duration bareStoreCommands(int users) {
        const auto start = Clock::now();
        for (int i = 0; i < users; ++i) {
            const std::string& key = keys[static_cast<std::size_t>(i)];
            (void)client->Do({"HINCRBYFLOAT", "proxy_daily_quota_left", key, "-1.5"});
            (void)client->Do({"HINCRBYFLOAT", "proxy_quota_left", key, "-1.5"});
            (void)client->Do({"HGET", "proxy_daily_quota_left", key});
        }
        return Clock::now() - start;
    }

    testing::XrayStandin& xray;
    std::shared_ptr<storage::Client> client;
    std::shared_ptr<delivery::vless::Config> config;
    std::shared_ptr<telemetry::Telemetry> telemetry;
    std::shared_ptr<delivery::vless::Manager> manager;
    std::vector<std::string> keys;
    std::vector<std::string> uuids;
};

void printCycle(Clock::duration cycle, Clock::duration floor, int users) {
    std::printf("  cycle             %10.3f s    (%7.1f us per user)\n", seconds(cycle),
                microsecondsPer(cycle, users));
    std::printf("  sequential floor  %10.3f s    (%7.1f us per user)\n", seconds(floor),
                microsecondsPer(floor, users));
    std::printf("  cycle / floor     %10.4f\n", seconds(cycle) / seconds(floor));
}

// Calls of each method the stand-in took since its calls were last cleared.
std::map<std::string, int> callsByMethod(const testing::XrayStandin& xray) {
    std::map<std::string, int> calls;
    for (const testing::RecordedCall& call : xray.Calls()) {
        ++calls[call.method.substr(call.method.rfind('/') + 1)];
    }
    return calls;
}

void printCalls(const std::map<std::string, int>& calls, int cycles, const char* per = "cycle") {
    std::printf("  proxy calls per %s:", per);
    for (const auto& [method, count] : calls) {
        std::printf(" %s %.1f", method.c_str(), static_cast<double>(count) / cycles);
    }
    std::printf("\n");
}

// Cycles that read cumulative counters over the same users, beside the floor of counters read
// with reset: the first cycle charges what the counters held whole, the next ones differences.
void cumulativeCycle(testing::RedisServer& redis, testing::XrayStandin& xray, int users,
                     Clock::duration resetFloor) {
    Scene scene(xray, redis.Address(), users, "", "", {}, "cumulative");
    std::printf("cumulative counters, %d active users with traffic, store on loopback\n", users);
    const Clock::duration first = scene.timeCycle();
    xray.ClearCalls();
    constexpr int kCycles = 3;
    Clock::duration cycles{};
    for (int i = 0; i < kCycles; ++i) cycles += scene.timeCycle();
    const Clock::duration cycle = cycles / kCycles;
    std::printf("  first cycle       %10.3f s\n", seconds(first));
    std::printf("  cycle             %10.3f s    (%7.1f us per user; mean of %d)\n", seconds(cycle),
                microsecondsPer(cycle, users), kCycles);
    std::printf("  cycle / floor of counters read with reset %10.4f\n",
                seconds(cycle) / seconds(resetFloor));
    printCalls(callsByMethod(xray), kCycles);
}

void cycleWithLocalStore(int users) {
    testing::RedisServer redis;
    testing::XrayStandin xray;
    Scene scene(xray, redis.Address(), users);
    const Clock::duration cycle = scene.timeCycle();

    scene.addTraffic();
    const Clock::duration proxy = scene.bareProxyCalls();
    const Clock::duration store = scene.bareStoreCommands(users);
    std::printf("accounting cycle, %d active users with traffic, store on loopback\n", users);
    printCycle(cycle, proxy + store, users);
    std::printf("    of the floor: 3 proxy calls %.1f us + 3 store commands %.1f us per user\n",
                microsecondsPer(proxy, users), microsecondsPer(store, users));

    cumulativeCycle(redis, xray, users, proxy + store);

    // A removal, as a down event makes it, a third into a cycle.
    scene.addTraffic();
    std::jthread running([&] { scene.manager->RunCycle(); });
    std::this_thread::sleep_for(cycle / 3);
    const auto start = Clock::now();
    (void)scene.manager->RemoveUser(scene.uuids.back());
    std::printf("  a removal during a cycle takes effect after %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

void cycleWithRemoteStore(int users, int rttMilliseconds) {
    testing::RedisServer redis;
    testing::Relay relay(redis.Port(), {.delay = std::chrono::milliseconds(rttMilliseconds) / 2});
    testing::XrayStandin xray;
    Scene scene(xray, relay.Address(), users);
    const Clock::duration cycle = scene.timeCycle();

    // The floor without waiting it out: users x 3 measured round trips + the proxy calls.
    constexpr int kSampled = 10;
    const Clock::duration roundTrip = scene.bareStoreCommands(kSampled) / (3 * kSampled);
    scene.addTraffic();
    const Clock::duration floor = 3 * users * roundTrip + scene.bareProxyCalls();
    std::printf("accounting cycle, %d active users with traffic, store %.1f ms away (round trip)\n",
                users, std::chrono::duration<double, std::milli>(roundTrip).count());
    printCycle(cycle, floor, users);
}

// One scrape of /metrics on the loopback port `port`, read to its end, as Prometheus makes it.
void scrape(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0) {
        const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            while (::read(fd, buffer, sizeof(buffer)) > 0) {
            }
        }
    }
    ::close(fd);
}

Clock::duration median(std::vector<Clock::duration> durations) {
    std::sort(durations.begin(), durations.end());
    return durations[durations.size() / 2];
}

// The monitor's calls of one cycle made bare: per user an add, two counter reads and a charge,
// from four threads at once as the proxy's completions and the charger's workers make them.
Clock::duration monitorCalls(delivery::vless::Monitor& monitor, int users) {
    using Monitor = delivery::vless::Monitor;
    constexpr int kThreads = 4;
    const auto start = Clock::now();
    {
        std::vector<std::jthread> threads;
        for (int first = 0; first < kThreads; ++first) {
            threads.emplace_back([&monitor, users, first] {
                for (int user = first; user < users; user += kThreads) {
                    // The proxy holds the user already, as in every cycle.
                    monitor.ProxyCalled(Monitor::ProxyCall::kAdd, Monitor::CallResult::kExists,
                                        nullptr);
                    monitor.ProxyCalled(Monitor::ProxyCall::kStats, Monitor::CallResult::kOk,
                                        nullptr);
                    monitor.ProxyCalled(Monitor::ProxyCall::kStats, Monitor::CallResult::kOk,
                                        nullptr);
                    monitor.Charged(Monitor::Charge::kApplied, 1.5, nullptr);
                }
            });
        }
    }
    return Clock::now() - start;
}

// Median cycle times of `scenes`, timed in turns so that drift of the machine falls on all alike;
// each round starts with another scene, so that none goes first every time.
std::vector<double> medianCycles(const std::vector<std::unique_ptr<Scene>>& scenes, int rounds) {
    std::vector<std::vector<Clock::duration>> cycles(scenes.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < scenes.size(); ++turn) {
            const std::size_t scene = (static_cast<std::size_t>(round) + turn) % scenes.size();
            cycles[scene].push_back(scenes[scene]->timeCycle());
        }
    }
    std::vector<double> medians;
    for (const auto& times : cycles) medians.push_back(seconds(median(times)));
    return medians;
}

// Prints the median cycles of a feature's comparison: the first scene without it, the second one
// alike (how far two identical scenes differ: the noise that the figure stands in), the third
// with it. `afterCycles` runs once the cycles are timed, before the floor is.
void printComparison(const std::vector<std::unique_ptr<Scene>>& scenes, int users, int rounds,
                     const char* feature, const char* how,
                     const std::function<void()>& afterCycles = {}) {
    const std::vector<double> cycles = medianCycles(scenes, rounds);
    if (afterCycles) afterCycles();
    scenes[0]->addTraffic();
    const double floor = seconds(scenes[0]->bareProxyCalls() + scenes[0]->bareStoreCommands(users));
    const double off = cycles[0];
    const std::string name(feature);
    std::printf("accounting cycle, %d active users with traffic, store on loopback, median of %d\n",
                users, rounds);
    std::printf("  %-18s%10.3f s    cycle / floor %.4f\n", (name + " off").c_str(), off,
                off / floor);
    std::printf("  %-18s%10.3f s    cycle / floor %.4f  (%+.2f %%: the noise)\n",
                (name + " off again").c_str(), cycles[1], cycles[1] / floor,
                100.0 * (cycles[1] - off) / off);
    std::printf("  %-18s%10.3f s    cycle / floor %.4f  (%+.2f %%; %s)\n", (name + " on").c_str(),
                cycles[2], cycles[2] / floor, 100.0 * (cycles[2] - off) / off, how);
}

// Cycles with metrics off (no monitor, as the daemon runs without metrics.listen and outside
// systemd) and on.
void cycleWithMetrics(int users, int rounds) {
    testing::RedisServer redis;
    testing::XrayStandin xray;
    const int metricsPort = testing::FreePort();
    std::vector<std::unique_ptr<Scene>> scenes;
    scenes.push_back(std::make_unique<Scene>(xray, redis.Address(), users));
    scenes.push_back(std::make_unique<Scene>(xray, redis.Address(), users));
    scenes.push_back(std::make_unique<Scene>(xray, redis.Address(), users,
                                             testing::LoopbackAddress(metricsPort)));
    std::atomic<bool> done = false;
    std::jthread scraper([&] {
        while (!done) {
            scrape(metricsPort);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    printComparison(scenes, users, rounds, "metrics", "served, scraped every second");
    done = true;
    const Clock::duration calls = monitorCalls(*scenes[2]->telemetry, users);
    std::printf("  the monitor's own calls of a cycle, made bare: %.3f ms\n",
                std::chrono::duration<double, std::milli>(calls).count());
}

// Cycles without a usage journal and with one, in a scratch directory.
// A redis-server that refuses scripts to its default user, so that charges go as transactions
// without identities.
testing::RedisServer::Options withoutScripts() {
    return {.config = {"user default on nopass ~* &* +@all -@scripting"}};
}

// A figure of `command` in INFO commandstats since the last CONFIG RESETSTAT: "calls" or
// "usec".
double commandStat(const testing::RedisServer& redis, const std::string& command,
                   const std::string& figure) {
    const std::string stats = redis.Cli({"INFO", "commandstats"});
    const std::size_t at = stats.find("cmdstat_" + command + ":");
    if (at == std::string::npos) return 0;
    return std::strtod(stats.c_str() + stats.find(figure + "=", at) + figure.size() + 1, nullptr);
}

// Redis's own microseconds per charge: the time of `commands` over `charges`.
double redisMicrosecondsPerCharge(const testing::RedisServer& redis,
                                  const std::vector<std::string>& commands, long charges) {
    double usec = 0;
    for (const std::string& command : commands) usec += commandStat(redis, command, "usec");
    return charges > 0 ? usec / static_cast<double>(charges) : 0;
}

// Cycles with charges as transactions without identities (a store that refuses scripts) and as
// the charge script, on loopback in turns, then one cycle each with the store behind a relay.
// Returns the batches a loopback cycle sent.
double cycleWithScripts(int users, int remoteUsers, int rttMilliseconds, int rounds) {
    double batchesPerCycle = 0;
    testing::XrayStandin xray;
    {
        testing::RedisServer plain(withoutScripts());
        testing::RedisServer scripted;
        std::vector<std::unique_ptr<Scene>> scenes;
        scenes.push_back(std::make_unique<Scene>(xray, plain.Address(), users));
        scenes.push_back(std::make_unique<Scene>(xray, plain.Address(), users));
        scenes.push_back(std::make_unique<Scene>(xray, scripted.Address(), users));
        for (const auto* redis : {&plain, &scripted}) redis->Cli({"CONFIG", "RESETSTAT"});
        double plainTime = 0, scriptedTime = 0;
        printComparison(scenes, users, rounds, "scripts", "charges under an identity", [&] {
            plainTime = redisMicrosecondsPerCharge(plain, {"multi", "hincrbyfloat", "exec", "hget"},
                                                   2L * rounds * users);
            scriptedTime = redisMicrosecondsPerCharge(scripted, {"eval"}, 1L * rounds * users);
            batchesPerCycle = commandStat(scripted, "eval", "calls") / rounds;
        });
        std::printf(
            "  Redis's own time per charge: %.2f us as a transaction (MULTI, 2 HINCRBYFLOAT, "
            "EXEC, HGET), %.2f us in the script\n",
            plainTime, scriptedTime);
        std::printf("  batches a cycle: %.1f\n", batchesPerCycle);
    }
    if (remoteUsers <= 0) return batchesPerCycle;
    std::printf(
        "accounting cycle, %d active users with traffic, store %d ms away, one cycle each\n",
        remoteUsers, rttMilliseconds);
    for (bool scripts : {false, true}) {
        testing::RedisServer redis(scripts ? testing::RedisServer::Options{} : withoutScripts());
        testing::Relay relay(redis.Port(),
                             {.delay = std::chrono::milliseconds(rttMilliseconds) / 2});
        Scene scene(xray, relay.Address(), remoteUsers);
        std::printf("  %-18s%10.3f s\n", scripts ? "scripts on" : "scripts off",
                    seconds(scene.timeCycle()));
    }
    return batchesPerCycle;
}

// The store memory that the marks of applied batches take for one node's day: a cycle every 5
// minutes over `users` users with traffic, `batchesPerCycle` batches each, each batch one mark.
void markMemoryPerDay(int users, double batchesPerCycle) {
    testing::RedisServer redis;
    auto client =
        storage::NewRedis({.Endpoint = redis.Address(), .Password = "", .Proxy = "", .Journal = ""},
                          devNullLogger())
            .value();
    auto repo = repository::NewRepository(client);
    const int batches = static_cast<int>(288 * batchesPerCycle);
    auto usedMemory = [&] {
        const std::string info = redis.Cli({"INFO", "memory"});
        return std::strtol(info.c_str() + info.find("used_memory:") + 12, nullptr, 10);
    };
    const repository::UsageCharge charge{.id = "u", .key = testing::UserKey(0), .usage = 1};
    (void)repo.VLess->ChargeBatch(repository::NewBatchId(), {&charge, 1},
                                  repository::Sending::kFirst);
    const long before = usedMemory();
    for (int i = 0; i < batches; ++i) {
        (void)repo.VLess->ChargeBatch(repository::NewBatchId(), {&charge, 1},
                                      repository::Sending::kFirst);
    }
    const long after = usedMemory();
    std::printf("store memory of a node's day of marks, %d users with traffic every 5 minutes\n",
                users);
    std::printf("  %d marks           %10.2f MB    (%.0f bytes a mark)\n", batches,
                static_cast<double>(after - before) / 1e6,
                static_cast<double>(after - before) / batches);
}

void cycleWithJournal(int users, int rounds) {
    testing::RedisServer redis;
    testing::XrayStandin xray;
    const testing::TempDirectory directory("bench");
    std::vector<std::unique_ptr<Scene>> scenes;
    scenes.push_back(std::make_unique<Scene>(xray, redis.Address(), users));
    scenes.push_back(std::make_unique<Scene>(xray, redis.Address(), users));
    scenes.push_back(
        std::make_unique<Scene>(xray, redis.Address(), users, "", directory.File("usage")));
    printComparison(scenes, users, rounds, "journal", "synced per batch");
}

// Cycles with the store reached in cleartext and over TLS (the two ports of one redis-server), in
// turns on loopback; then one cycle each with the store behind a relay.
void cycleWithTls(int users, int remoteUsers, int rttMilliseconds, int rounds) {
    testing::TlsFiles files;
    const testing::TlsFiles::Pair certificate = files.Server();
    testing::RedisServer redis(
        {.tls = testing::RedisServer::Tls{
             .cert = certificate.cert, .key = certificate.key, .ca = files.CA()}});
    testing::XrayStandin xray;
    const storage::TlsConfig tls{.Enabled = true, .CA = files.CA()};
    {
        std::vector<std::unique_ptr<Scene>> scenes;
        scenes.push_back(std::make_unique<Scene>(xray, redis.Address(), users));
        scenes.push_back(std::make_unique<Scene>(xray, redis.Address(), users));
        scenes.push_back(std::make_unique<Scene>(xray, testing::LoopbackAddress(redis.TlsPort()),
                                                 users, "", "", tls));
        printComparison(scenes, users, rounds, "tls", "the same server's TLS port");
    }
    if (remoteUsers <= 0) return;
    std::printf(
        "accounting cycle, %d active users with traffic, store %d ms away, one cycle each\n",
        remoteUsers, rttMilliseconds);
    for (bool secured : {false, true}) {
        testing::Relay relay(secured ? redis.TlsPort() : redis.Port(),
                             {.delay = std::chrono::milliseconds(rttMilliseconds) / 2});
        Scene scene(xray, relay.Address(), remoteUsers, "", "",
                    secured ? tls : storage::TlsConfig{});
        std::printf("  %-18s%10.3f s\n", secured ? "tls on" : "tls off",
                    seconds(scene.timeCycle()));
    }
}

// Cycles whose charge batches each wait for one replica (WAIT 1, as with Sentinels) beside
// cycles that do not wait, with the replica's link to the master on loopback and `rttMilliseconds`
// long (through a relay).
void cycleWithReplicaWait(int users, int rounds, int rttMilliseconds) {
    testing::XrayStandin xray;
    for (int rtt : {0, rttMilliseconds}) {
        testing::RedisServer master;
        testing::Relay link(master.Port(), {.delay = std::chrono::milliseconds(rtt) / 2});
        testing::RedisServer replica(
            {.config = {"replicaof 127.0.0.1 " + std::to_string(link.Port())}});
        while (replica.Cli({"INFO", "replication"}).find("master_link_status:up") ==
               std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::vector<std::unique_ptr<Scene>> scenes;
        scenes.push_back(std::make_unique<Scene>(xray, master.Address(), users));
        scenes.push_back(std::make_unique<Scene>(xray, master.Address(), users));
        scenes.push_back(std::make_unique<Scene>(
            xray, master.Address(), users, "", "", storage::TlsConfig{}, "reset",
            storage::Replication{.replicas = 1, .timeout = std::chrono::seconds(1)}));
        std::printf("the replica's link to the master: %d ms round trip\n", rtt);
        printComparison(scenes, users, rounds, "WAIT", "each batch waits for one replica");
    }
}

// Redis's own microseconds in every command since the last CONFIG RESETSTAT.
double redisMicroseconds(const testing::RedisServer& redis) {
    const std::string stats = redis.Cli({"INFO", "commandstats"});
    double usec = 0;
    for (std::size_t at = stats.find("usec="); at != std::string::npos;
         at = stats.find("usec=", at + 1)) {
        if (at > 0 && stats[at - 1] == ',') {
            usec += std::strtod(stats.c_str() + at + 5, nullptr);
        }
    }
    return usec;
}

// The stand-in's processor time for one query of every user's counters, made bare.
double fullQuerySeconds(const testing::XrayStandin& xray) {
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(-1);
    auto stats = xray::app::stats::command::StatsService::NewStub(
        grpc::CreateCustomChannel(xray.Address(), grpc::InsecureChannelCredentials(), arguments));
    constexpr int kQueries = 3;
    const double before = xray.ProcessorSeconds();
    for (int i = 0; i < kQueries; ++i) {
        xray::app::stats::command::QueryStatsRequest request;
        request.set_pattern("@nuvlat>>>traffic>>>");
        grpc::ClientContext context;
        xray::app::stats::command::QueryStatsResponse response;
        (void)stats->QueryStats(&context, request, &response);
    }
    return (xray.ProcessorSeconds() - before) / kQueries;
}

// What a cumulative cycle costs the proxy and the store: its calls, the stand-in's processor time
// a cycle against one query of every counter (the real server walks all its counters on each),
// and Redis's own time a cycle with a tenth of the users moving against all of them.
void cumulativeCost(int users) {
    testing::RedisServer redis;
    testing::XrayStandin xray;
    Scene scene(xray, redis.Address(), users, "", "", {}, "cumulative");
    (void)scene.timeCycle();  // the first reading, charged whole
    constexpr int kCycles = 3;
    const auto measure = [&](int movingEvery) {
        redis.Cli({"CONFIG", "RESETSTAT"});
        xray.ClearCalls();
        double cpu = 0;  // the stand-in's time in the cycles alone: adding traffic costs it too
        Clock::duration took{};
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            for (std::size_t i = 0; i < scene.uuids.size(); i += movingEvery) {
                xray.AddTraffic(scene.uuids[i] + "@nuvlat", 1'048'576, 524'288);
            }
            const double cpuBefore = xray.ProcessorSeconds();
            const auto start = Clock::now();
            scene.manager->RunCycle();
            took += Clock::now() - start;
            cpu += xray.ProcessorSeconds() - cpuBefore;
        }
        return std::tuple{took / kCycles, cpu / kCycles, redisMicroseconds(redis) / kCycles,
                          commandStat(redis, "eval", "calls") / kCycles};
    };
    const auto [allCycle, allProxy, allRedis, allBatches] = measure(1);
    const std::map<std::string, int> calls = callsByMethod(xray);
    const auto [tenthCycle, tenthProxy, tenthRedis, tenthBatches] = measure(10);
    const double query = fullQuerySeconds(xray);
    std::printf("cumulative counters, cost of a cycle, %d active users (mean of %d cycles)\n", users,
                kCycles);
    printCalls(calls, kCycles);
    std::printf("  cycle             %10.3f s all moving, %.3f s a tenth moving\n",
                seconds(allCycle), seconds(tenthCycle));
    std::printf("  stand-in CPU      %10.1f ms a cycle; one full query %.1f ms (%.2fx)\n",
                allProxy * 1000, query * 1000, allProxy / query);
    std::printf("  Redis's own time  %10.1f ms a cycle all moving, %.1f ms a tenth moving (%.3fx)\n",
                allRedis / 1000, tenthRedis / 1000, tenthRedis / allRedis);
    std::printf("  batches a cycle   %10.1f all moving, %.1f a tenth moving\n", allBatches,
                tenthBatches);
}

// A figure of the process's memory in /proc/PID/status: "VmRSS" (all resident), "RssFile" (the
// part mapped from files: the code of the program and its libraries).
long residentKilobytes(pid_t pid, const std::string& figure = "VmRSS") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(figure + ":")) return std::stol(line.substr(figure.size() + 1));
    }
    return -1;
}

void daemonMemory(int users, const std::string& counters) {
    testing::RedisServer redis;
    testing::XrayStandin xray;
    // Store the users in batches through redis-cli's pipe mode.
    std::string commands;
    for (int i = 0; i < users; ++i) {
        commands += "SADD vless_users " + testing::UserKey(i) + "\n";
        commands += "HSET proxy_daily_quota_left " + testing::UserKey(i) + " 1000\n";
    }
    const std::string file = "/tmp/skerro-bench-users.txt";
    std::ofstream(file) << commands;
    const std::string load =
        "redis-cli -h 127.0.0.1 -p " + std::to_string(redis.Port()) + " < " + file + " > /dev/null";
    if (std::system(load.c_str()) != 0) std::fprintf(stderr, "seeding failed\n");
    std::remove(file.c_str());

    // Every user with traffic, so that each cycle charges them all.
    for (int i = 0; i < users; ++i) {
        xray.AddTraffic(testing::UserEmail(i), 1'048'576, 524'288);
    }
    testing::ChildProcess daemon(
        {.argv = {SKERRO_BINARY},
         .environment = {"PATH=/usr/bin:/bin", "STORAGE_ENDPOINT=" + redis.Address(),
                         "STORAGE_PROXY=", "VLESS_ENDPOINT=" + xray.Address(), "CYCLE=1s",
                         "LOGGER_LEVEL=info", "VLESS_COUNTERS=" + counters, "VLESS_NODE=bench"}});
    const auto start = Clock::now();
    if (!daemon.WaitForOutput("ready to accept vless connections", std::chrono::minutes(10))) {
        std::fprintf(stderr, "the daemon did not come up\n");
        return;
    }
    const auto registration = Clock::now() - start;
    const long afterStart = residentKilobytes(daemon.Pid());
    // A few cycles over every user, the memory's peak among them.
    xray.ClearCalls();
    long peak = 0;
    for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        peak = std::max(peak, residentKilobytes(daemon.Pid()));
    }
    const long fromFiles = residentKilobytes(daemon.Pid(), "RssFile");
    std::printf("daemon with %d stored and active users, counters read %s\n", users,
                counters == "reset" ? "with reset" : counters.c_str());
    std::printf("  registration      %10.3f s    (%7.1f us per user)\n", seconds(registration),
                microsecondsPer(registration, users));
    std::printf(
        "  resident memory   %10.1f MB after start, %.1f MB at most while cycling, "
        "%.1f MB after, %.1f MB of it code mapped from files\n",
        afterStart / 1024.0, peak / 1024.0, residentKilobytes(daemon.Pid()) / 1024.0,
        fromFiles / 1024.0);
    const std::map<std::string, int> calls = callsByMethod(xray);
    if (counters == "reset") {
        // A cycle of as many users outlasts the ten seconds watched.
        printCalls(calls, 10, "second");
    } else if (const auto cycles = calls.find("QueryStats"); cycles != calls.end()) {
        printCalls(calls, cycles->second);  // one query a cycle
    }
}

}  // namespace
}  // namespace skerro

int main(int argc, char** argv) {
    // Each figure as soon as it is known, also when the output is a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto argument = [&](int index, int fallback) {
        return argc > index ? std::atoi(argv[index]) : fallback;
    };
    const int users = argument(1, 10'000);
    const int remoteUsers = argument(2, 2'000);
    const int rttMilliseconds = argument(3, 50);
    const int memoryUsers = argument(4, 100'000);
    const int rounds = argument(5, 5);
    if (users > 0) skerro::cycleWithLocalStore(users);
    if (users > 0) skerro::cumulativeCost(users);
    if (memoryUsers > 0) skerro::cumulativeCost(memoryUsers);
    if (remoteUsers > 0) skerro::cycleWithRemoteStore(remoteUsers, rttMilliseconds);
    if (memoryUsers > 0) {
        skerro::daemonMemory(memoryUsers, "reset");
        skerro::daemonMemory(memoryUsers, "cumulative");
    }
    if (users > 0 && rounds > 0) skerro::cycleWithMetrics(users, rounds);
    if (users > 0 && rounds > 0) skerro::cycleWithJournal(users, rounds);
    if (users > 0 && rounds > 0) {
        const double batches =
            skerro::cycleWithScripts(users, remoteUsers, rttMilliseconds, rounds);
        skerro::markMemoryPerDay(users, batches);
    }
    if (users > 0 && rounds > 0) skerro::cycleWithTls(users, remoteUsers, rttMilliseconds, rounds);
    if (users > 0 && rounds > 0) skerro::cycleWithReplicaWait(users, rounds, rttMilliseconds);
}
