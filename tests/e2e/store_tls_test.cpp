// The built daemon reaching Redis over TLS: its whole job through the SOCKS5 proxy with a client
// certificate, and the lines an operator reads when the server or the files are refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/daemon.h"
#include "tests/support/microsocks.h"
#include "tests/support/redis_server.h"
#include "tests/support/tls_files.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// A redis-server whose TLS port shows `server` and requires a client certificate.
RedisServer tlsRedis(const TlsFiles& files, const TlsFiles::Pair& server) {
    return RedisServer(
        {.tls = RedisServer::Tls{
             .cert = server.cert, .key = server.key, .ca = files.CA(), .authClients = "yes"}});
}

// The daemon's settings for the TLS port of `redis` by name, with the CA and client certificate
// of `files`.
std::vector<std::string> tlsEnvironment(const RedisServer& redis, const TlsFiles& files,
                                        const std::string& proxyApi, const std::string& socks) {
    // The host goes in as a name, not as an address: the refusal test below expects the error to
    // say "as localhost".
    auto environment =
        DaemonEnvironment("localhost:" + std::to_string(redis.TlsPort()), proxyApi, "300ms", socks);
    const TlsFiles::Pair client = files.Client();
    environment.insert(environment.end(),
                       {"STORAGE_TLS_ENABLED=true", "STORAGE_TLS_CA=" + files.CA(),
                        "STORAGE_TLS_CERT=" + client.cert, "STORAGE_TLS_KEY=" + client.key});
    return environment;
}

TEST(StoreTls, RegistersFollowsEventsAndChargesThroughTheSocksProxy) {
    TlsFiles files;
    RedisServer redis = tlsRedis(files, files.Server());
    Microsocks socks;
    XrayStandin xray;
    // Users 1 and 2 are stored before the daemon starts, so they belong to its first registration.
    // User 3 is left out, to come through the event below.
    redis.Cli({"SADD", "vless_users", UserKey(1), UserKey(2)});
    redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(1), "10", UserKey(2), "10"});
    redis.Cli({"HSET", "proxy_quota_left", UserKey(1), "50"});
    Daemon daemon(tlsEnvironment(redis, files, xray.Address(), socks.Address()));
    ASSERT_TRUE(daemon.WaitFor("ready to accept vless connections..."))
        << daemon.Process().Output();
    EXPECT_THAT(daemon.Entries("added user"), SizeIs(2));
    EXPECT_THAT(xray.Users(), SizeIs(2));

    // Redis keeps no published message for later subscribers, so the event is sent after the ready
    // line has been seen.
    redis.Cli({"PUBLISH", "proxy_events", "vless_up_" + UserKey(3)});
    ASSERT_TRUE(daemon.WaitFor("created user successfully"));
    EXPECT_THAT(xray.Users(), SizeIs(3));

    // 1'048'576 bytes each way make 2 MiB, logged as usage 2. The daily quota of 10 falls to the
    // logged 8, and proxy_quota_left falls from 50 to the 48 read back from Redis.
    xray.AddTraffic(UserEmail(1), 1'048'576, 1'048'576);
    ASSERT_TRUE(daemon.WaitFor("updated bandwidth usage")) << daemon.Process().Output();
    EXPECT_THAT(daemon.Entries("updated bandwidth usage")[0],
                HasSubstr("\"uuid\":\"" + UserUUID(1) + "\",\"usage\":2,\"quota\":8}"));
    EXPECT_EQ(redis.Cli({"HGET", "proxy_quota_left", UserKey(1)}), "48");
    StopWithStatusZero(daemon);
}

TEST(StoreTls, NamesTheReasonWhenTheServerIsRefused) {
    TlsFiles files;
    RedisServer redis = tlsRedis(files, files.ExpiredServer());
    XrayStandin xray;
    Daemon daemon(tlsEnvironment(redis, files, xray.Address(), ""));
    // The test waits for the log entry and not for an exit, so it leaves open whether the daemon
    // goes on after the refusal.
    ASSERT_TRUE(daemon.WaitFor("failed to retrieve users")) << daemon.Process().Output();
    EXPECT_THAT(
        daemon.Entries("failed to retrieve users")[0],
        HasSubstr("\"error\":\"tls handshake with localhost:" + std::to_string(redis.TlsPort()) +
                  " as localhost: certificate verify failed: certificate has expired\""));
}

TEST(StoreTls, EndsAtStartWhenAFileCannotBeLoaded) {
    TlsFiles files;
    RedisServer redis = tlsRedis(files, files.Server());
    XrayStandin xray;
    auto environment = tlsEnvironment(redis, files, xray.Address(), "");
    // The CA entry is replaced in place, so the variable is set once and the certificate and key
    // paths keep their values; the failure then comes from the CA path.
    for (std::string& variable : environment) {
        if (variable.starts_with("STORAGE_TLS_CA=")) {
            variable = "STORAGE_TLS_CA=" + files.Directory() + "/missing.crt";
        }
    }
    Daemon daemon(environment);
    EXPECT_EQ(daemon.Process().WaitForExit(20s), 1);
    auto fatal = daemon.Entries("failed to set up tls");
    ASSERT_THAT(fatal, SizeIs(1));
    EXPECT_THAT(fatal[0], HasSubstr("FATAL"));
    // The message quotes the path and is itself a JSON string in the entry, so its quotes arrive
    // escaped with a backslash, which the literal must escape again.
    EXPECT_THAT(fatal[0],
                HasSubstr("\"error\":\"tls: cannot load storage.tls.ca \\\"" + files.Directory() +
                          "/missing.crt\\\": No such file or directory\""));
    // No such entry may exist: the files have to be loaded before registration begins.
    EXPECT_THAT(daemon.Entries("registering users"), SizeIs(0));
}

}  // namespace
}  // namespace skerro::testing
