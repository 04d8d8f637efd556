#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerro::telemetry {

// What the metrics server needs of a request: its method, the path of its target (without a
// query), and whether it says a body follows.
struct HttpRequest {
    std::string method;
    std::string path;
    bool hasBody = false;  // a Content-Length other than zero, or any Transfer-Encoding
};

// Where the request head in `bytes` ends: just past its empty line (after CRLF or a bare LF);
// npos while it has not come. `scanned` is how far earlier calls looked, for bytes that grow by
// appending: each byte is looked at once, however the head trickles in. Start it at 0.
[[nodiscard]] std::size_t FindHeadEnd(std::string_view bytes, std::size_t& scanned);

// The request line and header fields of one HTTP/1.x request, `head` ending with its empty line.
// The target is a path (origin form) or an http or https URI (absolute form, as a proxy sends
// it: its path is the path, "/" when empty). Fails with the reason when the request line is not
// METHOD SP TARGET SP HTTP/1.x or a header field has no colon.
[[nodiscard]] Result<HttpRequest> ParseRequestHead(std::string_view head);

// The content type of the server's own plain text answers.
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A whole response that ends the connection: the status line, Content-Type, Content-Length,
// `extraHeaders` (complete lines, each ending in CRLF) and `body`, or no body for a HEAD
// request (its Content-Length still that of the body).
std::string ResponseBytes(int status, std::string_view contentType, std::string_view body,
                          std::string_view extraHeaders = "", bool withBody = true);

}  // namespace skerro::telemetry
