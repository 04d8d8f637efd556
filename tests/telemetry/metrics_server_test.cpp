// The metrics server over real HTTP, read with curl and checked with promtool.

#include "telemetry/metrics_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "telemetry/http_message.h"
#include "telemetry/http_server.h"
#include "telemetry/metrics.h"
#include "tests/support/connection_flood.h"
#include "tests/support/exposition.h"
#include "tests/support/free_port.h"
#include "tests/support/http.h"

namespace skerro::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using Monitor = delivery::vless::Monitor;
using CallResult = Monitor::CallResult;

// A client's end of one TCP connection to the server on loopback; reads wait at most 30 s, so
// that a server that never answers fails the test rather than hanging it.
class RawConnection {
public:
    // Blocks until the connection stands or fails. Close-on-exec keeps the descriptor out of
    // programs the test process starts, which would otherwise hold the connection open after this
    // object closes it.
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval wait{.tv_sec = 30, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("cannot connect");
        }
    }
    ~RawConnection() { ::close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after the number has been
    // given to another connection.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False once the server has closed the connection.
    bool Send(std::string_view bytes) {
        // MSG_NOSIGNAL makes a send on a closed connection fail with an error; without it SIGPIPE
        // would end the whole test process. A send that takes only part of the bytes counts as
        // false too.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Ends the client's side: the server reads its end, and may still answer.
    void EndSending() { ::shutdown(fd_, SHUT_WR); }
    // Everything the server sends until it ends the connection; "timeout" when it does not end
    // it within 30 s.
    std::string ReadToEnd() {
        std::string received;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
            // A reset counts as an ordinary end: TCP resets a connection that is closed while
            // bytes the client sent are still unread, as when a request body is refused.
            if (got == 0 || (got < 0 && errno == ECONNRESET)) return received;
            // Any other error, the expired wait among them, puts timeout at the end of the text,
            // so a test that expects an empty or exact answer fails.
            if (got < 0) return received + "timeout";
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_;
};

// A connection that sends `head`, then one byte every 100 ms for as long as it is open.
class Trickler {
public:
    // The connection is made before the thread starts, as members are initialised in the order of
    // their declaration. On destruction the jthread goes first: it asks for the stop and joins, so
    // the loop ends at its next check and the descriptor is closed only after that.
    Trickler(int port, std::string head)
        : connection_(port), thread_([this, head = std::move(head)](std::stop_token stop) {
              if (!connection_.Send(head)) return;
              while (!stop.stop_requested() && connection_.Send("x")) {
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    RawConnection& Connection() { return connection_; }

private:
    RawConnection connection_;
    std::jthread thread_;  // last: it uses the connection
};

// Runs a metrics server on loopback for each test. The server calls back into the fixture while
// the test thread waits for its answer, so what the callbacks read is atomic or behind lock_:
// activeUsers_ for the gauge, verdict_ for the health check.
class MetricsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        metrics_ = std::make_shared<Metrics>("9.9.9", [this] { return activeUsers_.load(); });
        // A port found free can be taken by another process before ServeMetrics binds it, so a
        // failed start is tried again with a new port, three times in all.
        for (int attempt = 0; attempt < 3 && server_ == nullptr; ++attempt) {
            address_ = testing::LoopbackAddress(testing::FreePort());
            auto served = ServeMetrics(address_, metrics_, [this] { return verdict(); });
            if (served) server_ = *std::move(served);
        }
        ASSERT_NE(server_, nullptr);
    }

    // Returns a copy made under the lock, so the caller goes on with its own verdict while
    // setVerdict replaces the shared one.
    Health::Verdict verdict() const {
        std::lock_guard guard(lock_);
        return verdict_;
    }
    void setVerdict(Health::Verdict verdict) {
        std::lock_guard guard(lock_);
        verdict_ = std::move(verdict);
    }
    std::string url(const std::string& path) const { return "http://" + address_ + path; }

    std::atomic<std::size_t> activeUsers_ = 0;
    std::shared_ptr<Metrics> metrics_;
    mutable std::mutex lock_;
    Health::Verdict verdict_{.ready = true, .subscribed = true, .stuck = ""};
    std::string address_;
    // Declared last and so destroyed first: its callbacks use the members above, which must
    // outlive it.
    std::unique_ptr<MetricsServer> server_;
};

TEST_F(MetricsServerTest, ServesEveryMetricWithWhatItWasTold) {
    activeUsers_ = 3;
    metrics_->Event(Monitor::Event::kUp);
    metrics_->Event(Monitor::Event::kUp);
    metrics_->Event(Monitor::Event::kBadKey);
    metrics_->ProxyCalled(Monitor::ProxyCall::kAdd, CallResult::kOk);
    metrics_->ProxyCalled(Monitor::ProxyCall::kAdd, CallResult::kExists);
    metrics_->ProxyCalled(Monitor::ProxyCall::kAdd, CallResult::kExists);
    metrics_->ProxyCalled(Monitor::ProxyCall::kQuery, CallResult::kOk);
    metrics_->ProxyCalled(Monitor::ProxyCall::kQuery, CallResult::kNoCounter);
    metrics_->ProxyRefusingAdds(true);
    metrics_->ProxyCalled(Monitor::ProxyCall::kRemove, CallResult::kError);
    // Two ok, three without a counter and one error: three different counts, so a result booked
    // under another's label shows. kNoCounter is exported as not_found.
    metrics_->ProxyCalled(Monitor::ProxyCall::kStats, CallResult::kOk);
    metrics_->ProxyCalled(Monitor::ProxyCall::kStats, CallResult::kOk);
    metrics_->ProxyCalled(Monitor::ProxyCall::kStats, CallResult::kNoCounter);
    metrics_->ProxyCalled(Monitor::ProxyCall::kStats, CallResult::kNoCounter);
    metrics_->ProxyCalled(Monitor::ProxyCall::kStats, CallResult::kNoCounter);
    metrics_->ProxyCalled(Monitor::ProxyCall::kStats, CallResult::kError);
    // Only applied amounts enter the charged total, 1.5 + 2.25 = 3.75; the 100 and 1000 that
    // follow leave it unchanged, though kMaybeApplied is counted under a result of its own.
    metrics_->Charged(Monitor::Charge::kApplied, 1.5);
    metrics_->Charged(Monitor::Charge::kApplied, 2.25);
    metrics_->Charged(Monitor::Charge::kNotTaken, 100);
    metrics_->Charged(Monitor::Charge::kMaybeApplied, 1000);
    metrics_->Carried(100);
    metrics_->QuotaRemoval();
    metrics_->Subscribed(true);
    metrics_->TicksSkipped(4);
    metrics_->AccountingBegan(90s, std::chrono::system_clock::from_time_t(1'700'000'000));
    // Buckets are cumulative: 0.7 s counts at le=1 but not at 0.5, and 20 s at le=30 but not at
    // 10, giving 0, 1, 1, 2 for 0.5, 1, 10 and 30, and a sum of 20.7. The second call's end time
    // replaces the first's.
    metrics_->CycleEnded(700ms, std::chrono::system_clock::from_time_t(1'700'000'090));
    metrics_->CycleEnded(20s, std::chrono::system_clock::from_time_t(1'700'000'180));

    const testing::HttpResponse response = testing::HttpGet(url("/metrics"));
    ASSERT_EQ(response.status, 200);
    // A superset is asked for, so further samples do not fail the test. The zero values matter: a
    // series such as kind="down" must be there before its first event, or a rate over it would
    // miss the first step.
    EXPECT_THAT(testing::SkerroSamples(response.body),
                IsSupersetOf({
                    "skerro_active_users 3",
                    "skerro_events_total{kind=\"up\"} 2",
                    "skerro_events_total{kind=\"down\"} 0",
                    "skerro_events_total{kind=\"unknown\"} 0",
                    "skerro_events_total{kind=\"bad_key\"} 1",
                    "skerro_proxy_calls_total{method=\"add\",result=\"ok\"} 1",
                    "skerro_proxy_calls_total{method=\"add\",result=\"error\"} 0",
                    "skerro_proxy_calls_total{method=\"add\",result=\"exists\"} 2",
                    "skerro_proxy_calls_total{method=\"query\",result=\"ok\"} 1",
                    "skerro_proxy_calls_total{method=\"query\",result=\"not_found\"} 1",
                    "skerro_proxy_calls_total{method=\"query\",result=\"error\"} 0",
                    "skerro_proxy_refusing_adds 1",
                    "skerro_proxy_calls_total{method=\"remove\",result=\"ok\"} 0",
                    "skerro_proxy_calls_total{method=\"remove\",result=\"error\"} 1",
                    "skerro_proxy_calls_total{method=\"stats\",result=\"ok\"} 2",
                    "skerro_proxy_calls_total{method=\"stats\",result=\"error\"} 1",
                    "skerro_proxy_calls_total{method=\"stats\",result=\"not_found\"} 3",
                    "skerro_charges_total{result=\"applied\"} 2",
                    "skerro_charges_total{result=\"carried\"} 1",
                    "skerro_charges_total{result=\"maybe_applied\"} 1",
                    "skerro_charged_mebibytes_total 3.75",
                    "skerro_carried_mebibytes 100",
                    "skerro_quota_removals_total 1",
                    "skerro_store_subscription_up 1",
                    "skerro_ticks_skipped_total 4",
                    "skerro_cycle_period_seconds 90",
                    "skerro_cycles_total 2",
                    "skerro_cycle_duration_seconds_count 2",
                    "skerro_cycle_duration_seconds_sum 20.7",
                    "skerro_cycle_duration_seconds_bucket{le=\"0.5\"} 0",
                    "skerro_cycle_duration_seconds_bucket{le=\"1\"} 1",
                    "skerro_cycle_duration_seconds_bucket{le=\"10\"} 1",
                    "skerro_cycle_duration_seconds_bucket{le=\"30\"} 2",
                    "skerro_cycle_duration_seconds_bucket{le=\"+Inf\"} 2",
                    "skerro_last_cycle_end_timestamp_seconds 1700000180",
                    "skerro_build_info{version=\"9.9.9\"} 1",
                }));

    // The active users are counted at each scrape.
    activeUsers_ = 7;
    // No call on metrics_ has been made since the first scrape, so the 7 can come only from the
    // callback given to it in SetUp.
    EXPECT_THAT(testing::SkerroSamples(testing::HttpGet(url("/metrics")).body),
                Contains("skerro_active_users 7"));

    // A counter read's "not found" is a series of its own, and an add's "exists"; the other
    // methods have neither.
    const auto seriesWith = [&](const char* result) {
        return std::ranges::count_if(testing::SkerroSamples(response.body),
                                     [result](const std::string& sample) {
                                         return sample.find(result) != std::string::npos;
                                     });
    };
    // Two series, one for query and one for stats; the quotes in the next search tie it to the
    // whole label value.
    EXPECT_EQ(seriesWith("not_found"), 2);
    EXPECT_EQ(seriesWith("\"exists\""), 1);

    const auto [status, said] = testing::PromtoolCheckMetrics(response.body);
    EXPECT_EQ(status, 0) << said;
}

// Before the accounting is watched, the last cycle's end reads the time the metrics were made
// (the daemon's start): an alert on its age must not see the epoch.
TEST(MetricsTest, TheLastCycleEndIsTheStartBeforeTheAccountingIsWatched) {
    // Readings on both sides of the constructor bound the time it may record.
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Metrics metrics("9.9.9", [] { return std::size_t{0}; });
    const double after =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Stays 0 when the family is absent, which fails the lower bound below.
    double lastEnd = 0;
    for (const prometheus::MetricFamily& family : metrics.Collect()) {
        if (family.name == "skerro_last_cycle_end_timestamp_seconds") {
            lastEnd = family.metric.at(0).gauge.value;
        }
    }
    // Rounded down so that a gauge of whole seconds passes: made at 100.7 after a reading of
    // 100.4, it would hold 100.
    EXPECT_GE(lastEnd, std::floor(before));
    EXPECT_LE(lastEnd, after);
}

TEST_F(MetricsServerTest, AnswersEachRequestOnItsOwnConnectionAndEndsIt) {
    struct Case {
        const char* request;
        const char* statusLine;
        const char* inHead;  // a header line the response must hold
        bool body;
        // Rows that leave this out keep the client's side open, so the server must answer without
        // waiting for its end.
        bool thenEnd = false;  // the client ends its side once the request is sent
    };
    // The row with Content-Length: 100 sends three bytes of body, so its 413 has to come without
    // the rest. Two rows end the client's side: after a whole head the answer is still 200, after
    // a cut one 400.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         "Content-Type: text/plain; version=0.0.4; charset=utf-8", true},
        // As a proxy sends it.
        {"GET http://x/metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         "Content-Type: text/plain; version=0.0.4; charset=utf-8", true},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         "Content-Type: text/plain; version=0.0.4; charset=utf-8", true, true},
        // A head that the client's end cuts short before its empty line.
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400 Bad Request", "Connection: close",
         true, true},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
         "Content-Type: text/plain; version=0.0.4; charset=utf-8", false},
        {"HEAD /healthz HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Cache-Control: no-store", false},
        {"POST /healthz HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         "Allow: GET, HEAD", true},
        {"GET /metricsX HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "Connection: close", true},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
         "HTTP/1.1 413 Content Too Large", "Connection: close", true},
        {"GET /metrics HTTP/1.1\r\nX: ", "HTTP/1.1 431 Request Header Fields Too Large",
         "Connection: close", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        RawConnection connection(server_->Port());
        std::string request = c.request;
        // The last case's head never ends within the longest taken.
        if (request.ends_with("X: ")) request += std::string(10000, 'a');
        ASSERT_TRUE(connection.Send(request));
        if (c.thenEnd) connection.EndSending();
        const std::string response = connection.ReadToEnd();
        EXPECT_THAT(response, ::testing::StartsWith(std::string(c.statusLine) + "\r\n"));
        const std::size_t blank = response.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos) << response;
        // Two bytes past blank keep the line end of the last header, so a header sought with line
        // ends on both sides is found in last place too.
        EXPECT_THAT(response.substr(0, blank + 2),
                    HasSubstr("\r\n" + std::string(c.inHead) + "\r\n"));
        EXPECT_EQ(response.size() > blank + 4, c.body) << response;
    }
}

// Clients that hold connections open (idle, trickling a head or a body) for longer than the
// server lets them: scrapes and health checks are answered meanwhile, and each of those
// connections is ended by the server.
TEST_F(MetricsServerTest, ScrapesAreAnsweredWhileConnectionsAreHeldOpen) {
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawConnection>(server_->Port()));
    std::vector<std::unique_ptr<Trickler>> tricklers;
    for (int i = 0; i < 4; ++i) {
        // One kind does not end its header; the other declares a body of 1000000 bytes that at ten
        // a second would take over a day, so neither request completes by itself during the test.
        tricklers.push_back(
            std::make_unique<Trickler>(server_->Port(), "GET /metrics HTTP/1.1\r\nX-Slow: "));
        tricklers.push_back(std::make_unique<Trickler>(
            server_->Port(), "GET /metrics HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"));
    }
    // Gives the server time to take the connections and read the first bytes, so that the scrapes
    // meet them already held.
    std::this_thread::sleep_for(300ms);

    // curl gives up after 10 s: far beyond what an answer takes, far below a blocked server.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(testing::HttpGet(url("/metrics")).status, 200);
        EXPECT_EQ(testing::HttpGet(url("/healthz")).status, 200);
    }

    // An empty text means closed by the server without a byte sent; one still open after 30 s
    // would read timeout.
    for (auto& connection : idle) EXPECT_EQ(connection->ReadToEnd(), "");
    for (auto& trickler : tricklers) {
        const std::string response = trickler->Connection().ReadToEnd();
        // A 413 may be lost: bytes that arrive after the server has closed cause a reset, which
        // can discard an answer not yet read, so the empty text is accepted as well. A timeout is
        // not.
        EXPECT_THAT(response, ::testing::AnyOf("", ::testing::StartsWith("HTTP/1.1 413 ")));
    }
}

// A client that keeps reopening more connections than the server holds: each newcomer pushes
// out the oldest, but not before that one has had its least time to send a request, so a
// scrape among them is answered.
TEST(HttpServerTest, AFloodOfReopenedConnectionsPushesOutNoScrapeBeforeItsRequest) {
    // Declared before the flood, so the flood is destroyed first and the server is there as long
    // as it runs.
    std::unique_ptr<HttpServer> server;
    for (int attempt = 0; attempt < 3 && server == nullptr; ++attempt) {
        // The handler gives the same answer to any head, so only the handling of connections is
        // under test: at most 4 held, with 100 ms as the least time.
        auto listening = HttpServer::Listen(
            testing::LoopbackSocketAddress(testing::FreePort()), "test",
            [](std::string_view) { return ResponseBytes(200, kPlainText, "ok\n"); },
            {.mostConnections = 4, .leastTime = 100ms});
        if (listening) server = *std::move(listening);
    }
    ASSERT_NE(server, nullptr);
    const testing::ConnectionFlood flood(server->Port(), 16);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits until more than 32 connections have been opened, eight times what the server holds;
    // the deadline turns a stalled flood into a failed assertion rather than a hang.
    while (flood.Opened() <= 32 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(flood.Opened(), 32u);  // connections were pushed out
    for (int round = 0; round < 5; ++round) {
        const testing::HttpResponse response =
            testing::HttpGet("http://" + testing::LoopbackAddress(server->Port()) + "/");
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "ok\n");
    }
}

TEST_F(MetricsServerTest, HealthzAnswersTheVerdict) {
    testing::HttpResponse healthy = testing::HttpGet(url("/healthz"));
    EXPECT_EQ(healthy.status, 200);
    EXPECT_EQ(healthy.body, "ok\n");

    // Each reason becomes a line of the body, the subscription first and then the text of stuck.
    setVerdict(
        {.ready = true, .subscribed = false, .stuck = "the accounting cycle has run for 11 s"});
    testing::HttpResponse sick = testing::HttpGet(url("/healthz"));
    EXPECT_EQ(sick.status, 503);
    EXPECT_EQ(sick.body, "the store subscription is down\nthe accounting cycle has run for 11 s\n");

    setVerdict({.ready = false, .subscribed = false, .stuck = ""});
    EXPECT_EQ(testing::HttpGet(url("/healthz")).status, 503);

    EXPECT_EQ(testing::HttpGet(url("/healthz/more")).status, 404);
    EXPECT_EQ(testing::HttpGet(url("/")).status, 404);
}

TEST_F(MetricsServerTest, AnAddressInUseOrNotTakenIsRefusedWithTheReason) {
    // The port is what follows the last colon of address_; the server must report the port it was
    // given.
    EXPECT_EQ(server_->Port(), std::stoi(address_.substr(address_.rfind(':') + 1)));

    auto again = ServeMetrics(address_, metrics_, [] { return Health::Verdict{}; });
    ASSERT_FALSE(again.has_value());
    // 98 is EADDRINUSE on Linux, so the whole text holds on that platform.
    EXPECT_EQ(again.error().message,
              "\"" + address_ + "\": cannot bind to " + address_ + ": 98 (Address already in use)");

    // One text fails for its missing host, one for its octets and one at the name lookup; the same
    // reasons must come through ServeMetrics, and only their start is compared.
    const std::pair<const char*, const char*> refused[] = {
        {":9100", "\":9100\": the host is missing"},
        {"256.0.0.0:9100", "\"256.0.0.0:9100\": the host is no IPv4 address"},
        {"no-such-host.invalid:9100",
         "\"no-such-host.invalid:9100\": the host name does not resolve to an IPv4 address"},
    };
    for (const auto& [listen, reason] : refused) {
        SCOPED_TRACE(listen);
        auto malformed = ServeMetrics(listen, metrics_, [] { return Health::Verdict{}; });
        ASSERT_FALSE(malformed.has_value());
        EXPECT_THAT(malformed.error().message, ::testing::StartsWith(reason));
    }

    // The first server goes on serving.
    EXPECT_EQ(testing::HttpGet(url("/healthz")).status, 200);
}

}  // namespace
}  // namespace skerro::telemetry
