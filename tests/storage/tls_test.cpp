// TLS to a real redis-server's TLS port, directly and through a real microsocks, with
// certificates that the openssl command makes for each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "storage/client.h"
#include "storage/direct_dialer.h"
#include "storage/sentinel.h"
#include "storage/socks5_dialer.h"
#include "storage/tls_context.h"
#include "storage/tls_dialer.h"
#include "tests/support/microsocks.h"
#include "tests/support/redis_server.h"
#include "tests/support/tls_files.h"

namespace skerro::storage {
namespace {

using ::testing::HasSubstr;
using testing::Microsocks;
using testing::RedisServer;
using testing::TlsFiles;

// How the client reaches the server.
enum class Route { kDirect, kSocks5 };

const char* routeName(Route route) { return route == Route::kDirect ? "direct" : "socks5"; }

// A redis-server with a TLS port that shows `server`, checking client certificates with the CA
// of `files` as `authClients` says.
RedisServer tlsServer(const TlsFiles& files, const TlsFiles::Pair& server,
                      std::string authClients = "no") {
    return RedisServer({.tls = RedisServer::Tls{.cert = server.cert,
                                                .key = server.key,
                                                .ca = files.CA(),
                                                .authClients = std::move(authClients)}});
}

// A client over TLS with `tls`, dialling `route` (a microsocks started for it when needed).
class TlsClient {
public:
    TlsClient(const TlsConfig& tls, Route route, std::string address, std::size_t poolSize = 10,
              std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10)) {
        std::shared_ptr<const Dialer> inner = std::make_shared<DirectDialer>();
        if (route == Route::kSocks5) {
            socks_ = std::make_unique<Microsocks>();
            inner = std::shared_ptr<const Dialer>(Socks5Dialer::New(socks_->Address()).value());
        }
        auto context = TlsContext::New(tls, handshakeTimeout);
        if (!context) throw std::runtime_error(context.error().message);
        Client::Options options;
        options.address = std::move(address);
        options.pool.size = poolSize;
        client_ = std::make_shared<Client>(
            std::make_shared<TlsDialer>(std::move(inner), std::move(*context), tls.Host),
            std::move(options));
    }
    Client& operator*() const { return *client_; }
    Client* operator->() const { return client_.get(); }

private:
    std::unique_ptr<Microsocks> socks_;
    std::shared_ptr<Client> client_;
};

std::string answer(Result<Reply> reply) {
    auto value = ReplyText(std::move(reply));
    return value ? *value : "error: " + value.error().message;
}

TEST(Tls, CarriesCommandsAndMessagesWithAGoodCertificate) {
    TlsFiles files;
    RedisServer server = tlsServer(files, files.Server());
    const std::string port = std::to_string(server.TlsPort());
    struct Case {
        Route route;
        std::string address;
        std::string name;  // storage.tls.host
    };
    const std::vector<Case> cases = {
        {Route::kDirect, "localhost:" + port, ""},  // the name as the certificate's DNS name
        {Route::kDirect, "127.0.0.1:" + port, ""},  // the address as its IP address
        {Route::kDirect, "127.0.0.1:" + port, "localhost"},
        {Route::kSocks5, "localhost:" + port, ""},  // the name goes to the proxy unresolved
        {Route::kSocks5, "127.0.0.1:" + port, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(routeName(c.route)) + " " + c.address + " as " + c.name);
        TlsClient client({.Enabled = true, .CA = files.CA(), .Host = c.name}, c.route, c.address);
        ASSERT_EQ(answer(client->Do({"SET", "greeting", "hello"})), "OK");
        EXPECT_EQ(server.Cli({"GET", "greeting"}), "hello");
        // A value of many records each way.
        const std::string large(1 << 20, 'x');
        ASSERT_EQ(answer(client->Do({"SET", "large", large})), "OK");
        EXPECT_EQ(answer(client->Do({"GET", "large"})), large);
        // The idle connection is found fit and used again.
        const std::int64_t id = client->Do({"CLIENT", "ID"}).value().integer;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(client->Do({"CLIENT", "ID"}).value().integer, id);
        EXPECT_EQ(client->IdleConnections(), 1u);

        auto subscription = client->Subscribe("proxy_events");
        ASSERT_TRUE(subscription->Subscribed());
        EXPECT_EQ(server.Cli({"PUBLISH", "proxy_events", "vless_up_0123"}), "1");
        EXPECT_EQ(subscription->Receive().value().payload, "vless_up_0123");
    }
}

TEST(Tls, RefusesAServerThatFailsVerificationNamingTheReason) {
    TlsFiles files;
    RedisServer good = tlsServer(files, files.Server());
    RedisServer expired = tlsServer(files, files.ExpiredServer());
    RedisServer wrongName = tlsServer(files, files.WrongNameServer());
    RedisServer commonName = tlsServer(files, files.CommonNameServer());
    RedisServer cleartext;
    struct Case {
        std::string what;
        const RedisServer& server;
        std::string host;  // of the address dialled
        std::string ca;    // storage.tls.ca
        std::string name;  // storage.tls.host
        std::string reason;
    };
    const std::vector<Case> cases = {
        // The server sends its CA with its certificate.
        {"signed by another CA", good, "localhost", files.OtherCA(), "",
         "certificate verify failed: self-signed certificate in certificate chain"},
        {"expired", expired, "localhost", files.CA(), "",
         "certificate verify failed: certificate has expired"},
        {"for another name", wrongName, "localhost", files.CA(), "",
         "certificate verify failed: hostname mismatch"},
        {"for another name, dialled by address", wrongName, "127.0.0.1", files.CA(), "",
         "certificate verify failed: IP address mismatch"},
        {"not for the name set", good, "127.0.0.1", files.CA(), "other.example",
         "certificate verify failed: hostname mismatch"},
        // A subject's common name is no name to verify against.
        {"naming the host in its common name only", commonName, "localhost", files.CA(), "",
         "certificate verify failed: hostname mismatch"},
        // Redis takes the handshake for the start of a command and waits for its end.
        {"a cleartext port", cleartext, "127.0.0.1", files.CA(), "", "no answer within 200 ms"},
    };
    for (Route route : {Route::kDirect, Route::kSocks5}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(routeName(route)) + ", " + c.what);
            const int port = &c.server == &cleartext ? c.server.Port() : c.server.TlsPort();
            const std::string address = c.host + ":" + std::to_string(port);
            // A short handshake limit only where no answer is the case: a loaded machine may
            // take longer over a real handshake.
            const bool silent = &c.server == &cleartext;
            TlsClient client({.Enabled = true, .CA = c.ca, .Host = c.name}, route, address, 10,
                             silent ? std::chrono::milliseconds(200) : std::chrono::seconds(10));
            auto refused = client->Do({"SET", "k", "v"});
            ASSERT_FALSE(refused.has_value());
            const std::string name = c.name.empty() ? c.host : c.name;
            EXPECT_EQ(refused.error().message,
                      "tls handshake with " + address + " as " + name + ": " + c.reason);
            EXPECT_EQ(refused.error().code, ErrorCode::kUnavailable);
            EXPECT_TRUE(refused.error().notApplied);
            EXPECT_EQ(c.server.Cli({"EXISTS", "k"}), "0");
        }
    }
}

// Servers set up in ways that no client setting mends: the reasons the guide explains.
TEST(Tls, NamesTheReasonOfAServerSetUpAmiss) {
    TlsFiles files;
    const TlsFiles::Pair clientFiles = files.Client();
    struct Case {
        std::string what;
        RedisServer::Options server;
        TlsConfig tls;
        std::string error;  // a pattern, the address dialled in place of ADDRESS
    };
    const std::vector<Case> cases = {
        {"TLS 1.1 only",
         {.config = {"tls-protocols \"TLSv1.1\""},
          .tls =
              RedisServer::Tls{
                  .cert = files.Server().cert, .key = files.Server().key, .ca = files.CA()}},
         {.Enabled = true, .CA = files.CA()},
         "tls handshake with ADDRESS as localhost: tlsv1 alert protocol version"},
        {"a client's certificate as its own",
         {.tls =
              RedisServer::Tls{.cert = clientFiles.cert, .key = clientFiles.key, .ca = files.CA()}},
         {.Enabled = true, .CA = files.CA()},
         "tls handshake with ADDRESS as localhost: certificate verify failed: unsuitable "
         "certificate purpose"},
        {"client certificates checked against another CA",
         {.tls = RedisServer::Tls{.cert = files.Server().cert,
                                  .key = files.Server().key,
                                  .ca = files.OtherCA(),
                                  .authClients = "yes"}},
         {.Enabled = true, .CA = files.CA(), .Cert = clientFiles.cert, .Key = clientFiles.key},
         // It refuses once the handshake is done on the client's side: the first command's
         // write or read gets the alert.
         "tls (read|write): tlsv1 alert unknown ca"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RedisServer server(c.server);
        const std::string address = "localhost:" + std::to_string(server.TlsPort());
        TlsClient client(c.tls, Route::kDirect, address);
        auto refused = client->Do({"PING"});
        ASSERT_FALSE(refused.has_value());
        std::string error = c.error;
        if (const std::size_t at = error.find("ADDRESS"); at != std::string::npos) {
            error.replace(at, 7, address);
        }
        EXPECT_THAT(refused.error().message, ::testing::MatchesRegex(error));
    }
}

TEST(Tls, PresentsTheClientCertificateToAServerThatRequiresOne) {
    TlsFiles files;
    RedisServer server = tlsServer(files, files.Server(), "yes");
    const std::string address = "localhost:" + std::to_string(server.TlsPort());
    const TlsFiles::Pair client = files.Client();
    TlsClient with({.Enabled = true, .CA = files.CA(), .Cert = client.cert, .Key = client.key},
                   Route::kDirect, address);
    EXPECT_EQ(answer(with->Do({"PING"})), "PONG");

    // Without one the server ends the session once the handshake is done on the client's side.
    TlsClient without({.Enabled = true, .CA = files.CA()}, Route::kDirect, address);
    auto refused = without->Do({"PING"});
    ASSERT_FALSE(refused.has_value());
    // The alert comes while the client writes its first command or reads the answer.
    EXPECT_THAT(refused.error().message,
                ::testing::MatchesRegex("tls (read|write): tlsv13 alert certificate required"));
    EXPECT_EQ(refused.error().code, ErrorCode::kUnavailable);
}

TEST(Tls, FailsToLoadAFileNamingItAndTheReason) {
    TlsFiles files;
    const TlsFiles::Pair client = files.Client();
    const TlsFiles::Pair server = files.Server();
    struct Case {
        std::string what;
        TlsConfig tls;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a missing CA file",
         {.Enabled = true, .CA = "/nonexistent/ca.crt"},
         "tls: cannot load storage.tls.ca \"/nonexistent/ca.crt\": No such file or directory"},
        {"a CA file without certificates",
         {.Enabled = true, .CA = client.key},
         "tls: cannot load storage.tls.ca \"" + client.key + "\": no certificate or crl found"},
        {"a missing certificate",
         {.Enabled = true, .CA = files.CA(), .Cert = "/nonexistent/c.crt", .Key = client.key},
         "tls: cannot load storage.tls.cert \"/nonexistent/c.crt\": No such file or directory"},
        {"a missing key",
         {.Enabled = true, .CA = files.CA(), .Cert = client.cert, .Key = "/nonexistent/c.key"},
         "tls: cannot load storage.tls.key \"/nonexistent/c.key\": No such file or directory"},
        {"a CA directory",
         {.Enabled = true, .CA = files.Directory()},
         "tls: cannot load storage.tls.ca \"" + files.Directory() +
             "\": a directory, where one file of PEM certificates is taken"},
        // Never asked for: a prompt on the terminal would hold up the start.
        {"a key under a pass phrase",
         {.Enabled = true,
          .CA = files.CA(),
          .Cert = client.cert,
          .Key = files.EncryptedClientKey()},
         "tls: cannot load storage.tls.key \"" + files.EncryptedClientKey() +
             "\": the key is encrypted: give it without a pass phrase"},
        {"a key of another certificate",
         {.Enabled = true, .CA = files.CA(), .Cert = client.cert, .Key = server.key},
         "tls: cannot load storage.tls.key \"" + server.key + "\": key values mismatch"},
        {"a certificate without a key",
         {.Enabled = true, .CA = files.CA(), .Cert = client.cert},
         "tls: storage.tls.cert and storage.tls.key are given together or not at all"},
        {"a key without a certificate",
         {.Enabled = true, .CA = files.CA(), .Key = client.key},
         "tls: storage.tls.cert and storage.tls.key are given together or not at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto context = TlsContext::New(c.tls);
        ASSERT_FALSE(context.has_value());
        EXPECT_EQ(context.error().message, c.error);
    }
    // The system's trust store: loaded, and it does not know the test CA.
    auto system = TlsContext::New({.Enabled = true});
    ASSERT_TRUE(system.has_value()) << system.error().message;
    RedisServer running = tlsServer(files, server);
    TlsClient trusting({.Enabled = true}, Route::kDirect,
                       "localhost:" + std::to_string(running.TlsPort()));
    auto refused = trusting->Do({"PING"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(
        refused.error().message,
        HasSubstr("certificate verify failed: self-signed certificate in certificate chain"));
}

// A server that takes the connection and never answers (Redis's cleartext port, which takes the
// handshake for the start of a command) costs the dialer's own wait where it has one, shorter
// than the handshake's: the Sentinels' 1 s rather than 10 s.
TEST(Tls, AHandshakeWaitsNoLongerThanTheDialersOwnBound) {
    TlsFiles files;
    RedisServer cleartext;
    Microsocks socks;
    const std::string address = "127.0.0.1:" + std::to_string(cleartext.Port());
    const std::string silent = "tls handshake with " + address + " as 127.0.0.1: no answer within ";
    auto context = TlsContext::New({.Enabled = true, .CA = files.CA()}).value();
    const std::pair<const char*, std::shared_ptr<const Dialer>> dialers[] = {
        {"direct", std::make_shared<DirectDialer>(std::chrono::milliseconds(300))},
        {"socks5", Socks5Dialer::New(socks.Address(), std::chrono::milliseconds(300)).value()},
    };
    for (const auto& [route, inner] : dialers) {
        SCOPED_TRACE(route);
        auto refused = TlsDialer(inner, context, "").Dial("tcp", address);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, silent + "300 ms");
    }

    Sentinels sentinels(
        std::make_shared<TlsDialer>(std::make_shared<DirectDialer>(kSentinelWait), context, ""),
        {.addresses = {address}});
    auto master = sentinels.MasterAddress();
    ASSERT_FALSE(master.has_value());
    EXPECT_THAT(master.error().message, HasSubstr("(" + silent + "1000 ms)"));
}

TEST(Tls, RefusesAUnixSocket) {
    TlsFiles files;
    auto context = TlsContext::New({.Enabled = true, .CA = files.CA()}).value();
    TlsDialer dialer(std::make_shared<DirectDialer>(), context, "");
    auto refused = dialer.Dial("unix", "/tmp/redis.sock");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "dial unix /tmp/redis.sock: tls: network not supported");
}

TEST(Tls, TakesRecordsWithoutDataInPassingWhenLookingAtAnIdleConnection) {
    TlsFiles files;
    RedisServer server = tlsServer(files, files.Server());
    auto context = TlsContext::New({.Enabled = true, .CA = files.CA()}).value();
    TlsDialer dialer(std::make_shared<DirectDialer>(), context, "");
    auto socket = dialer.Dial("tcp", "localhost:" + std::to_string(server.TlsPort()));
    ASSERT_TRUE(socket.has_value()) << socket.error().message;
    // After the handshake the server sends session tickets, which carry no data.
    pollfd arrival{.fd = socket->Fd(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&arrival, 1, 10'000), 1);
    // They may come in more than one piece: each look takes in what has come.
    char byte;
    for (int look = 0; look < 100; ++look) {
        EXPECT_TRUE(socket->IsQuiet());
        if (::recv(socket->Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == -1) break;
    }
    EXPECT_EQ(::recv(socket->Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1);  // taken in

    // The connection still carries commands.
    std::size_t sent = 0;
    ASSERT_TRUE(socket->WriteAll("*1\r\n$4\r\nPING\r\n", sent).has_value());
    char reply[7];
    ASSERT_TRUE(socket->ReadExact(reply).has_value());
    EXPECT_EQ(std::string_view(reply, sizeof(reply)), "+PONG\r\n");
}

TEST(Tls, ClosesAnIdleConnectionThatReceivedDataNobodyAskedFor) {
    TlsFiles files;
    RedisServer server = tlsServer(files, files.Server());
    TlsClient client({.Enabled = true, .CA = files.CA()}, Route::kDirect,
                     "localhost:" + std::to_string(server.TlsPort()), 1);
    // With tracking on, the server pushes an invalidation to the idle connection when the key
    // it read changes; the push is written out with the answer to SET, or before the server
    // takes its next command (the PING).
    ASSERT_EQ(answer(client->Do({"CLIENT", "TRACKING", "ON"})), "OK");
    const std::int64_t id = client->Do({"CLIENT", "ID"}).value().integer;
    ASSERT_THAT(answer(client->Do({"GET", "tracked"})), HasSubstr("nil"));
    server.Cli({"SET", "tracked", "changed"});
    server.Cli({"PING"});
    EXPECT_NE(client->Do({"CLIENT", "ID"}).value().integer, id);
}

}  // namespace
}  // namespace skerro::storage
