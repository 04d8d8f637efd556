// The store client against a real redis-server: handshake variants, transports (the same cases
// in cleartext and over TLS) and the pool.
#include "storage/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "storage/command_writer.h"
#include "storage/direct_dialer.h"
#include "storage/tls_context.h"
#include "storage/tls_dialer.h"
#include "tests/storage/captured_log.h"
#include "tests/storage/fake_redis.h"
#include "tests/support/store_clients.h"
#include "tests/support/free_port.h"
#include "tests/support/redis_server.h"
#include "tests/support/tls_files.h"

namespace skerro::storage {
namespace {

using testing::DirectClient;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RedisServer;
using ::testing::StartsWith;
using testing::TlsFiles;

// Folds both outcomes into one string, so that a failed command shows its message in the
// comparison. A missing value comes out as "error: redis: nil", because ReplyText turns it into an
// error.
std::string text(Result<Reply> reply) {
    auto value = ReplyText(std::move(reply));
    return value ? *value : "error: " + value.error().message;
}

// Reads the server's running total of accepted connections. The Cli call that asks is itself
// counted, so the difference of two readings includes one for the second call: a reading of 5,
// then one client connection, then a reading of 7. std::stoi stops at the line break after the
// digits.
int connectionsReceived(const RedisServer& server) {
    std::string info = server.Cli({"INFO", "stats"});
    const std::string key = "total_connections_received:";
    return std::stoi(info.substr(info.find(key) + key.size()));
}

TEST(Client, SpeaksResp3AfterHello) {
    RedisServer server;
    auto client = DirectClient(server.Address());
    ASSERT_EQ(text(client->Do({"SET", "greeting", "hello"})), "OK");
    EXPECT_EQ(text(client->Do({"GET", "greeting"})), "hello");
    server.Cli({"HSET", "h", "f", "v"});
    auto map = client->Do({"HGETALL", "h"});
    ASSERT_TRUE(map.has_value());
    // The map type is what shows RESP3; over RESP2 the same command gives a flat array, as in
    // FallsBackToResp2WhenTheServerHasNoHello.
    EXPECT_EQ(map->type, ReplyType::kMap);
    // SADD answers with the number of members it added, and "m" is new to the set.
    EXPECT_EQ(client->Do({"SADD", "s", "m"}).value().integer, 1);
    EXPECT_EQ(client->Do({"SMEMBERS", "s"}).value().type, ReplyType::kSet);
    // A missing value is the missing-value error.
    auto missing = ReplyText(client->Do({"GET", "absent"}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "redis: nil");
    EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
}

TEST(Client, ReturnsServerErrorsUnchangedWithoutRetrying) {
    RedisServer server;
    auto client = DirectClient(server.Address());
    server.Cli({"SET", "k", "v"});
    // The key holds a string, so a hash command on it is refused for its type.
    auto refused = client->Do({"HGET", "k", "f"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_EQ(refused.error().code, ErrorCode::kRefused);
    EXPECT_TRUE(refused.error().notApplied);
    // The connection stays in use after an error answer.
    EXPECT_EQ(client->IdleConnections(), 1u);
}

TEST(Client, FallsBackToResp2WhenTheServerHasNoHello) {
    // This setting takes HELLO away from the server, so the handshake gets an unknown-command
    // error and the client must carry on without it.
    RedisServer server({.config = {"rename-command HELLO \"\""}});
    auto client = DirectClient(server.Address());
    server.Cli({"HSET", "h", "f", "v"});
    auto pairs = client->Do({"HGETALL", "h"});
    ASSERT_TRUE(pairs.has_value()) << pairs.error().message;
    EXPECT_EQ(pairs->type, ReplyType::kArray);
    // RESP2 sends the hash as the flat list "f", "v". ReplyPairs joins the neighbours into one
    // pair, so callers read both protocols the same way.
    EXPECT_EQ(ReplyPairs(std::move(pairs)).value().at(0).second, "v");
}

TEST(Client, AuthenticatesWithHelloOrWithAuthAlone) {
    // The first round sends the password inside HELLO. In the second, HELLO is unknown and the
    // password has to go in a separate AUTH.
    for (bool withHello : {true, false}) {
        SCOPED_TRACE(withHello);
        RedisServer server({.config = withHello
                                          ? std::vector<std::string>{}
                                          : std::vector<std::string>{"rename-command HELLO \"\""},
                            .password = "s3cret-pw"});
        EXPECT_EQ(text(DirectClient(server.Address(), "s3cret-pw")->Do({"PING"})), "PONG");

        // Taken after the successful PING, so that client's connection is already in the total and
        // only the wrong password's attempts add to it.
        const int before = connectionsReceived(server);
        auto wrong = DirectClient(server.Address(), "guess-pw")->Do({"PING"});
        ASSERT_FALSE(wrong.has_value());
        EXPECT_THAT(wrong.error().message, StartsWith("WRONGPASS"));
        // Error messages may end up in logs or answers, so the password that was tried must not
        // appear in them.
        EXPECT_THAT(wrong.error().message, Not(HasSubstr("guess-pw")));
        EXPECT_EQ(wrong.error().code, ErrorCode::kRefused);
        EXPECT_TRUE(wrong.error().notApplied);
        // One connection for the one attempt, one for the second Cli.
        EXPECT_EQ(connectionsReceived(server) - before, 2);
    }
}

TEST(Client, FailsWithTheServerTextWhenAPasswordIsNeededAndNoneIsSet) {
    RedisServer server({.password = "s3cret-pw"});
    // Without a password the client sends a bare HELLO 3, and a server that wants one refuses the
    // handshake itself with NOAUTH.
    auto missing = DirectClient(server.Address())->Do({"PING"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().message, StartsWith("NOAUTH"));
    // The same server without HELLO: RESP2 without AUTH, refused at the command.
    RedisServer old({.config = {"rename-command HELLO \"\""}, .password = "s3cret-pw"});
    auto refused = DirectClient(old.Address())->Do({"PING"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message, StartsWith("NOAUTH"));
}

// A password is replaced only where it stands as a whole word, with no letter or digit joined to
// it. So "pw" is hidden in quotes, before a colon and at the end of the text, but kept inside
// "pwd". "password" is hidden in "username-password", since a hyphen ends a word. Letters outside
// ASCII count as letters too: the "é" of "café" stays, while the quoted one is hidden.
TEST(Client, HidesThePasswordInHandshakeErrors) {
    struct Case {
        std::string password;
        std::string refusal;  // the server's answer to HELLO
        std::string error;    // the command's error
    };
    const std::vector<Case> cases = {
        {"hunter2-pw", "ERR Syntax error near 'hunter2-pw' in HELLO",
         "ERR Syntax error near '(hidden)' in HELLO"},
        {"pw", "ERR \"pw\" refused, pw: wrong, pwd kept, pw",
         "ERR \"(hidden)\" refused, (hidden): wrong, pwd kept, (hidden)"},
        {"pw", "pw", "(hidden)"},
        // A password that is only part of the server's words hides nothing.
        {"a", "WRONGPASS invalid username-password pair",
         "WRONGPASS invalid username-password pair"},
        {"password", "WRONGPASS invalid username-password pair",
         "WRONGPASS invalid username-(hidden) pair"},
        {"é", "ERR café 'é'", "ERR café '(hidden)'"},
    };
    // Each case plays the refusal as the answer to HELLO and expects it back, with the password
    // masked, as the error of PING.
    for (const auto& [password, refusal, error] : cases) {
        SCOPED_TRACE(refusal);
        testing::FakeRedis fake([&](const std::vector<std::string>& command,
                                    int) -> std::optional<testing::FakeRedis::Action> {
            // Only HELLO is scripted. Had the client gone on to AUTH or PING, the fake would have
            // answered "ERR unscripted" and the expected text would not match.
            if (command[0] == "HELLO") return {{"-" + refusal + "\r\n"}};
            return std::nullopt;
        });
        auto refused = DirectClient(fake.Address(), password)->Do({"PING"});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, error);
    }
}

TEST(Client, HidesTheCutThatAServerQuotesOfALongPassword) {
    // A server without HELLO and AUTH quotes the first 128 bytes of the password back.
    RedisServer server({.config = {"rename-command HELLO \"\"", "rename-command AUTH \"\""}});
    std::string password;
    // Builds "0-1-2-" and so on up to "69-": ten numbers of 2 bytes and sixty of 3 make exactly
    // 200. That is longer than the quoted cut, so a search for the whole password would find
    // nothing in the error.
    for (int i = 0; password.size() < 200; ++i) password += std::to_string(i) + "-";
    auto refused = DirectClient(server.Address(), password)->Do({"PING"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "ERR unknown command 'AUTH', with args beginning with: '(hidden)' ");
}

// Redis quotes a refused command's arguments with each line break turned into a space: a
// password that holds line breaks is hidden in that form too.
TEST(Client, HidesAPasswordWithLineBreaksAsTheServerQuotesIt) {
    RedisServer server({.config = {"rename-command HELLO \"\"", "rename-command AUTH \"\""}});
    // The breaks stand in the middle, at the end and at the start. The first password comes back
    // as "first  second-pw" with two spaces, one for each of its two break characters, which no
    // longer equals the password as it was set.
    for (const std::string password : {"first\r\nsecond-pw", "trailing-pw\n", "\rleading-pw"}) {
        // PrintToString writes the line breaks as escapes, so the trace stays on one line.
        SCOPED_TRACE(::testing::PrintToString(password));
        auto refused = DirectClient(server.Address(), password)->Do({"PING"});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message,
                  "ERR unknown command 'AUTH', with args beginning with: '(hidden)' ");
    }
}

TEST(Client, SendsAuthAloneAfterAnUnknownHello) {
    testing::FakeRedis fake([](const std::vector<std::string>& command,
                               int) -> std::optional<testing::FakeRedis::Action> {
        // The refusal quotes the password, as a real server does. The client has to recognise the
        // unknown command in it and go on to AUTH instead of returning this error.
        if (command[0] == "HELLO") {
            return {
                {"-ERR unknown command 'HELLO', with args beginning with: '3' 'AUTH' "
                 "'default' 'hunter2-pw' \r\n"}};
        }
        if (command[0] == "AUTH") return {{"+OK\r\n"}};
        if (command[0] == "PING") return {{"+PONG\r\n"}};
        return std::nullopt;
    });
    EXPECT_EQ(text(DirectClient(fake.Address(), "hunter2-pw")->Do({"PING"})), "PONG");
    const auto commands = fake.Commands();
    // Exactly HELLO, AUTH and PING: the fallback goes straight on to AUTH and does not try HELLO
    // again.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0],
              (std::vector<std::string>{"HELLO", "3", "AUTH", "default", "hunter2-pw"}));
    // AUTH carries the password alone, without the user name "default" that HELLO had, because a
    // server that lacks HELLO may not know user names either.
    EXPECT_EQ(commands[1], (std::vector<std::string>{"AUTH", "hunter2-pw"}));
    // Without a password nothing but HELLO 3 precedes the command.
    testing::FakeRedis plain([](const std::vector<std::string>& command,
                                int) -> std::optional<testing::FakeRedis::Action> {
        if (command[0] == "PING") return {{"+PONG\r\n"}};
        return std::nullopt;
    });
    EXPECT_EQ(text(DirectClient(plain.Address())->Do({"PING"})), "PONG");
    // The script leaves HELLO to the fake's built-in reply, which accepts the handshake, so no
    // AUTH is needed.
    EXPECT_EQ(plain.Commands().front(), (std::vector<std::string>{"HELLO", "3"}));
}

TEST(Client, ConnectsOverAUnixSocket) {
    RedisServer server({.unixSocket = true});
    // The socket's path goes where the other tests give host and port.
    auto client = DirectClient(server.SocketPath());
    EXPECT_EQ(text(client->Do({"SET", "k", "over-unix"})), "OK");
    // Reading the value back through Cli shows that the write reached this server.
    EXPECT_EQ(server.Cli({"GET", "k"}), "over-unix");
}

TEST(Client, ReachesTheLocalHostForAnAddressWithoutHost) {
    RedisServer server;
    // The address is only a colon and the port, such as ":7000".
    auto client = DirectClient(":" + std::to_string(server.Port()));
    EXPECT_EQ(text(client->Do({"PING"})), "PONG");
}

TEST(Client, ReusesOneIdleConnectionForSequentialCommands) {
    RedisServer server;
    auto client = DirectClient(server.Address());
    EXPECT_EQ(client->IdleConnections(), 0u);  // nothing opened in advance
    // The server gives every connection its own id, so equal ids mean the same connection and a
    // different id means a new one. Several tests below compare them in this way.
    const std::int64_t id = client->Do({"CLIENT", "ID"}).value().integer;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client->Do({"CLIENT", "ID"}).value().integer, id);
    EXPECT_EQ(client->IdleConnections(), 1u);
}

TEST(Client, CarriesConcurrentCommandsFromManyThreads) {
    RedisServer server;
    // Eight threads share four places, so commands have to wait for a connection that another
    // thread gives back.
    auto client = DirectClient(server.Address(), "", 4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // A failed ASSERT returns from the lambda only, which ends this thread's loop but not
            // the test; the total below would then be short as well.
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(client->Do({"INCR", "counter"}).has_value());
        });
    }
    for (auto& thread : threads) thread.join();
    // 8 threads times 200 increments: a lost command would give less than 1600, and one sent twice
    // would give more.
    EXPECT_EQ(server.Cli({"GET", "counter"}), "1600");
    EXPECT_LE(client->IdleConnections(), 4u);
}

TEST(Client, ClosesAnIdleConnectionPastTheIdleLimit) {
    RedisServer server;
    Client::Options options;
    options.address = server.Address();
    // With a limit of zero, a connection is too old as soon as it has been idle at all, so the
    // second command finds the first one's connection expired and opens another.
    options.pool.idleLimit = std::chrono::steady_clock::duration::zero();
    Client client(std::make_shared<DirectDialer>(), options);
    const std::int64_t first = client.Do({"CLIENT", "ID"}).value().integer;
    EXPECT_NE(client.Do({"CLIENT", "ID"}).value().integer, first);
}

TEST(Client, ReportsAndClosesAConnectionGivenBackWithUnreadData) {
    testing::CapturedLog log;
    testing::FakeRedis fake([](const std::vector<std::string>& command,
                               int) -> std::optional<testing::FakeRedis::Action> {
        // One command gets two replies. PING takes "+PONG", and "+EXTRA" stays unread on the
        // connection.
        if (command[0] == "PING") return {{"+PONG\r\n+EXTRA\r\n"}};
        if (command[0] == "ECHO") return {{"$1\r\nx\r\n"}};
        return std::nullopt;
    });
    auto client = DirectClient(fake.Address(), "", 10, log.Logger());
    EXPECT_EQ(text(client->Do({"PING"})), "PONG");
    // The connection must not go back to the pool: the next command on it would read "+EXTRA" as
    // its own answer.
    EXPECT_EQ(client->IdleConnections(), 0u);
    // ElementsAre with one matcher also requires that nothing else was logged.
    EXPECT_THAT(log.Lines(),
                ::testing::ElementsAre(HasSubstr("\"msg\":\"Conn has unread data[]\"")));
    EXPECT_EQ(text(client->Do({"ECHO", "x"})), "x");
    // ECHO gets its proper answer because it runs on a second connection.
    EXPECT_EQ(fake.Connections(), 2);
}

TEST(Client, FailsAfterFourAttemptsWhenNothingListens) {
    // The port is free when it is picked, so the dial is refused at once and does not run into a
    // timeout.
    const int port = testing::FreePort();
    auto client = DirectClient(testing::LoopbackAddress(port));
    auto failed = client->Do({"PING"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message,
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
    EXPECT_EQ(failed.error().code, ErrorCode::kUnavailable);
    // No connection was ever opened, so the command can't have reached a server. After an "EOF"
    // this flag is false instead.
    EXPECT_TRUE(failed.error().notApplied);
}

// A master demoted to a replica while connections stay open answers writes with READONLY: those
// connections are dropped, and each further attempt goes out on a new one (after a failover,
// found anew through the Sentinels or behind a moved address).
TEST(Client, DropsItsConnectionsWhenTheServerAnswersReadOnly) {
    for (bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "pipeline" : "command");
        RedisServer master;
        // Serves only as a running master for the first server to follow.
        RedisServer other;
        auto client = DirectClient(master.Address());
        ASSERT_EQ(text(client->Do({"SET", "k", "before"})), "OK");
        // Makes sure that an open connection from before the role change is waiting in the pool.
        ASSERT_EQ(client->IdleConnections(), 1u);
        master.Cli({"REPLICAOF", "127.0.0.1", std::to_string(other.Port())});

        // Read after REPLICAOF, so that the connection of that Cli call is not part of the
        // difference.
        const int before = connectionsReceived(master);
        if (pipelined) {
            std::string set;
            const std::string_view args[] = {"SET", "k", "after"};
            // Pipeline takes commands that are already encoded, so the bytes are built here first.
            AppendCommand(set, args);
            auto results = client->Pipeline(std::vector<std::string>{set});
            ASSERT_FALSE(results.at(0).has_value());
            // The refusal comes back as the result of its own command in the batch.
            EXPECT_THAT(results[0].error().message, StartsWith("READONLY "));
            // One attempt, on the connection it had; the next command opens a new one.
            EXPECT_EQ(connectionsReceived(master) - before, 1);
        } else {
            auto refused = client->Do({"SET", "k", "after"});
            ASSERT_FALSE(refused.has_value());
            EXPECT_THAT(refused.error().message, StartsWith("READONLY "));
            EXPECT_TRUE(refused.error().notApplied);
            // The first attempt on the connection it had, each of the three others on a new
            // one; and one connection for Cli.
            EXPECT_EQ(connectionsReceived(master) - before, 4);
        }
        // READONLY is an error answer that leaves the stream readable, yet the connection is
        // dropped. After other errors, such as WRONGTYPE above, it goes back to the pool.
        EXPECT_EQ(client->IdleConnections(), 0u);

        // Once the server is a master again, the same client writes to it without being rebuilt.
        master.Cli({"REPLICAOF", "NO", "ONE"});
        EXPECT_EQ(text(client->Do({"SET", "k", "again"})), "OK");
        EXPECT_EQ(master.Cli({"GET", "k"}), "again");
    }
}

// How a client reaches the server.
enum class Transport { kCleartext, kTls };

// A redis-server and a client of it that dials it directly: in cleartext, or over TLS to the
// server's TLS port by name, the server's certificate checked against the test CA.
class ClientOverTransport : public ::testing::TestWithParam<Transport> {
protected:
    // Starts the server and the client for the transport of this run. Over TLS the order is fixed:
    // the certificate files must exist before the server starts with them, and the client needs
    // the port that the server got.
    ClientOverTransport() {
        if (GetParam() == Transport::kCleartext) {
            server_.emplace();
            client_ = DirectClient(server_->Address());
            return;
        }
        files_.emplace();
        const TlsFiles::Pair certificate = files_->Server();
        server_.emplace(RedisServer::Options{.tls = RedisServer::Tls{.cert = certificate.cert,
                                                                     .key = certificate.key,
                                                                     .ca = files_->CA()}});
        auto context = TlsContext::New({.Enabled = true, .CA = files_->CA()});
        // GoogleTest's fatal assertions can't be used in a constructor, so a failure is thrown,
        // which GoogleTest reports as a failed test.
        if (!context) throw std::runtime_error(context.error().message);
        Client::Options options;
        // The host is given by name because the certificate is checked against it.
        options.address = "localhost:" + std::to_string(server_->TlsPort());
        client_ = std::make_shared<Client>(
            std::make_shared<TlsDialer>(std::make_shared<DirectDialer>(), *context, ""),
            std::move(options));
    }

    // Members are destroyed in reverse order: the client goes first, then the server, and last the
    // certificate files it was started with.
    std::optional<TlsFiles> files_;
    std::optional<RedisServer> server_;
    std::shared_ptr<Client> client_;
};

TEST_P(ClientOverTransport, ReplacesAnIdleConnectionTheServerClosed) {
    const std::int64_t id = client_->Do({"CLIENT", "ID"}).value().integer;
    // The server closes the connection while it lies idle in the pool, so the client can notice
    // only when it next wants to use it.
    server_->Cli({"CLIENT", "KILL", "ID", std::to_string(id)});
    // A command not safe to repeat goes through: the dead connection was never written to (over
    // TLS, the ended session was seen before any write).
    auto charged = client_->Do({"HINCRBYFLOAT", "q", "u", "-1.5"}, Repeat::kOnce);
    ASSERT_TRUE(charged.has_value()) << charged.error().message;
    // The field did not exist and counts from 0, so one charge leaves -1.5; a charge sent twice
    // would leave -3.
    EXPECT_EQ(server_->Cli({"HGET", "q", "u"}), "-1.5");
    EXPECT_NE(client_->Do({"CLIENT", "ID"}).value().integer, id);
}

// The lambda names each run, so that a failure is listed with "/tls" or "/cleartext" at its end
// and not with a number.
INSTANTIATE_TEST_SUITE_P(Transports, ClientOverTransport,
                         ::testing::Values(Transport::kCleartext, Transport::kTls),
                         [](const auto& transport) {
                             return transport.param == Transport::kTls ? "tls" : "cleartext";
                         });

}  // namespace
}  // namespace skerro::storage
