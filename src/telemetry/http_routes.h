#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace skerro::telemetry {

// A fixed set of exact paths, each served to GET and HEAD only, and the whole response to any
// request head.
class HttpRoutes {
public:
    struct Content {
        int status = 200;
        std::string contentType;
        std::string body;
        std::string extraHeaders;  // complete lines, each ending in CRLF
    };
    using Handler = std::function<Content()>;

    // Serves `path` (exactly; a query after it is ignored) with what `handler` makes.
    void Add(std::string path, Handler handler);

    // The response to the request whose head (up to its empty line) is `head`, in this order:
    // 400 for a malformed head; 404 for a path not added; 405 with an Allow header for a method
    // other than GET and HEAD; 413 for a request that says a body follows (no body is read);
    // else the handler's content, without the body for HEAD.
    std::string Answer(std::string_view head) const;

private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace skerro::telemetry
