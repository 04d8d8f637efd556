/*
 * Feeds request heads as plain text to a route table and compares the response text, and checks
 * the search for the end of a head; no socket is opened. twoPaths builds the table that both
 * HttpRoutes tests use: the first walks a list of requests and checks status line and body, the
 * second checks whole responses and the Allow header. The last test calls FindHeadEnd on its own,
 * once on complete bytes and then on a growing buffer, with the scan position carried from call to
 * call.
 */
#include "telemetry/http_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telemetry/http_message.h"

namespace skerro::telemetry {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The two contents differ in status and in extra headers, so the tests can tell that both come
// from the route's function: /healthz answers 503 through the same table as /metrics answers 200.
// The bodies are 4 and 5 bytes long, which the Content-Length values expected below rely on.
HttpRoutes twoPaths() {
    HttpRoutes routes;
    routes.Add("/metrics", [] {
        return HttpRoutes::Content{.status = 200,
                                   .contentType = "text/plain; version=0.0.4",
                                   .body = "m 1\n",
                                   .extraHeaders = ""};
    });
    routes.Add("/healthz", [] {
        return HttpRoutes::Content{.status = 503,
                                   .contentType = "text/plain",
                                   .body = "down\n",
                                   .extraHeaders = "Cache-Control: no-store\r\n"};
    });
    return routes;
}

TEST(HttpRoutesTest, ServesExactlyTheTwoPathsToGetAndHead) {
    struct Case {
        const char* head;
        const char* statusLine;
        const char* body;  // what follows the header block
    };
    // The rows also fix the order of the checks: POST /nothing gives 404, not 405, so an unknown
    // path outweighs a wrong method. Methods and paths are compared with case, so get and /Metrics
    // miss. A Content-Length of 0 or 000 means no body and is served, while 010, 5 and an empty
    // value give 413. HEAD rows expect an empty body whatever the status.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "m 1\n"},
        {"GET /metrics?name=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "m 1\n"},
        {"GET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK", "m 1\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
        {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", "down\n"},
        {"HEAD /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", ""},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK", "m 1\n"},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 000\r\n\r\n", "HTTP/1.1 200 OK", "m 1\n"},
        // The absolute form, as a proxy sends it: the URI's path is the path.
        {"GET http://node:9100/metrics HTTP/1.1\r\nHost: node:9100\r\n\r\n", "HTTP/1.1 200 OK",
         "m 1\n"},
        {"GET HTTPS://node/healthz?verbose HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable",
         "down\n"},
        {"GET http://node HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        {"GET http://node?x=/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        // Near misses of the two paths.
        {"GET /metricsX HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        {"GET /healthz/more HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        {"GET /Metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        {"POST /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found\n"},
        // Other methods on the two paths.
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         "only GET and HEAD are served\n"},
        {"DELETE /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         "only GET and HEAD are served\n"},
        {"get /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
         "only GET and HEAD are served\n"},
        // A body is refused, never read.
        {"GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 413 Content Too Large",
         "a request body is not taken\n"},
        {"GET /healthz HTTP/1.1\r\ncontent-length:  1000 \r\n\r\n",
         "HTTP/1.1 413 Content Too Large", "a request body is not taken\n"},
        {"GET /healthz HTTP/1.1\r\nContent-Length: 010\r\n\r\n", "HTTP/1.1 413 Content Too Large",
         "a request body is not taken\n"},
        {"GET /healthz HTTP/1.1\r\nContent-Length:\r\n\r\n", "HTTP/1.1 413 Content Too Large",
         "a request body is not taken\n"},
        {"HEAD /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 413 Content Too Large", ""},
        {"HEAD /metricsX HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        // Not a request.
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "the request line is not METHOD TARGET VERSION\n"},
        {"GET metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "the request line is not METHOD TARGET VERSION\n"},
        {"GET /metrics HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "the request line is not METHOD TARGET VERSION\n"},
        // Absolute forms of no http URI, or of one without a host.
        {"GET ftp://node/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "the request line is not METHOD TARGET VERSION\n"},
        {"GET http:///metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "the request line is not METHOD TARGET VERSION\n"},
        {"GET http:/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "the request line is not METHOD TARGET VERSION\n"},
        {"OPTIONS * HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "the request line is not METHOD TARGET VERSION\n"},
        {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "a header field is not NAME: VALUE\n"},
    };
    const HttpRoutes routes = twoPaths();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const std::string response = routes.Answer(c.head);
        EXPECT_THAT(response, StartsWith(std::string(c.statusLine) + "\r\n"));
        const std::size_t blank = response.find("\r\n\r\n");
        // Without this stop a missing empty line would give npos, and npos + 4 wraps to 3, so the
        // body check would compare from the fourth byte of the response.
        ASSERT_NE(blank, std::string::npos);
        EXPECT_EQ(response.substr(blank + 4), c.body);
        // The part up to blank lacks the last header's line end, so the text sought has none after
        // close; Connection: close may thus be the last header.
        EXPECT_THAT(response.substr(0, blank), HasSubstr("\r\nConnection: close"));
    }
}

TEST(HttpRoutesTest, HeadersSayWhatTheBodyIsAndWhichMethodsAreAllowed) {
    const HttpRoutes routes = twoPaths();
    EXPECT_EQ(routes.Answer("GET /metrics HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: "
              "4\r\nConnection: close\r\n\r\nm 1\n");
    // HEAD tells the length of the body that GET would send.
    EXPECT_EQ(routes.Answer("HEAD /healthz HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: "
              "5\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
    const std::string refused = routes.Answer("PUT /metrics HTTP/1.1\r\n\r\n");
    EXPECT_THAT(refused, HasSubstr("\r\nAllow: GET, HEAD\r\n"));
    EXPECT_THAT(routes.Answer("PUT /other HTTP/1.1\r\n\r\n"), Not(HasSubstr("Allow:")));
    EXPECT_THAT(refused, EndsWith("\r\n\r\nonly GET and HEAD are served\n"));
}

// Wherever the bytes of a head are cut as they arrive, its end is found where it is in the whole,
// each byte looked at once.
TEST(HttpMessageTest, FindsTheEndOfAHeadThatArrivesInPieces) {
    struct Case {
        std::string bytes;
        std::size_t end;  // npos: not yet
    };
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<Case> cases = {
        {head, head.size()},
        {head + "body", head.size()},
        {"GET / HTTP/1.1\nHost: x\n\nrest", 24},
        {"GET / HTTP/1.1\nHost: x\n\r\n", 25},
        {"GET / HTTP/1.1\r\nHost: x\r\n\n\r\n\r\n", 26},
        {"GET / HTTP/1.1\r\nHost: x\r\n", std::string::npos},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", std::string::npos},
        {"GET / HTTP/1.1\r\r\n", std::string::npos},
        {"", std::string::npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        std::size_t scanned = 0;
        EXPECT_EQ(FindHeadEnd(c.bytes, scanned), c.end);
        for (std::size_t piece : {1u, 2u, 5u}) {
            std::string arrived;
            std::size_t end = std::string::npos;
            // A new buffer starts with nothing in it, so the position left by the run before must
            // go back to 0.
            scanned = 0;
            for (std::size_t at = 0; at < c.bytes.size() && end == std::string::npos; at += piece) {
                arrived += c.bytes.substr(at, piece);
                // The result counts from the start of all that has arrived, not from the last
                // piece: in the row with 26, five bytes at a time, it is found when 30 bytes are
                // there.
                end = FindHeadEnd(arrived, scanned);
                // A position past the bytes received would make the next call skip bytes that have
                // yet to arrive.
                EXPECT_LE(scanned, arrived.size());
            }
            // For the empty row the loop does not run and end keeps npos, the value expected.
            EXPECT_EQ(end, c.end) << piece << " bytes at a time";
        }
    }
}

}  // namespace
}  // namespace skerro::telemetry
