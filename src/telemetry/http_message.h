#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace skerro::telemetry {

// What the metrics server needs of a request: its method, the path of its target (without a
// query), and whether it says a body follows.
struct HttpRequest {
    std::string method;
    std::string path;
    bool hasBody = false;  // a Content-Length other than 0, or any Transfer-Encoding
};

// The request line and header fields of one HTTP/1.x request, `head` ending with its empty line.
// Fails with the reason when the request line is not METHOD SP TARGET SP HTTP/1.x or a header
// field has no colon.
[[nodiscard]] Result<HttpRequest> ParseRequestHead(std::string_view head);

// A whole response that ends the connection: the status line, Content-Type, Content-Length,
// `extraHeaders` (complete lines, each ending in CRLF) and `body`, or no body for a HEAD
// request (its Content-Length still that of the body).
std::string ResponseBytes(int status, std::string_view contentType, std::string_view body,
                          std::string_view extraHeaders = "", bool withBody = true);

}  // namespace skerro::telemetry
