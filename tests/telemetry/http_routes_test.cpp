#include "telemetry/http_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace skerro::telemetry {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "m 1\n"},
        {"GET /metrics?name=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "m 1\n"},
        {"GET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK", "m 1\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
        {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", "down\n"},
        {"HEAD /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", ""},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK", "m 1\n"},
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
        {"HEAD /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 413 Content Too Large", "a request body is not taken\n"},
        // Not a request.
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "the request line is not METHOD TARGET VERSION\n"},
        {"GET metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "the request line is not METHOD TARGET VERSION\n"},
        {"GET /metrics HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request",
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
        ASSERT_NE(blank, std::string::npos);
        EXPECT_EQ(response.substr(blank + 4), c.body);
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

}  // namespace
}  // namespace skerro::telemetry
