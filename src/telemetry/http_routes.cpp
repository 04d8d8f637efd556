#include "telemetry/http_routes.h"

#include "telemetry/http_message.h"

namespace skerro::telemetry {
namespace {

std::string plain(int status, std::string_view body, bool withBody = true,
                  std::string_view extraHeaders = "") {
    return ResponseBytes(status, kPlainText, body, extraHeaders, withBody);
}

}  // namespace

void HttpRoutes::Add(std::string path, Handler handler) {
    handlers_.insert_or_assign(std::move(path), std::move(handler));
}

std::string HttpRoutes::Answer(std::string_view head) const {
    const Result<HttpRequest> request = ParseRequestHead(head);
    if (!request) return plain(400, request.error().message + "\n");
    // An answer to HEAD has no body, whatever it says.
    const bool headOnly = request->method == "HEAD";
    const auto handler = handlers_.find(request->path);
    if (handler == handlers_.end()) return plain(404, "not found\n", !headOnly);
    if (!headOnly && request->method != "GET") {
        return plain(405, "only GET and HEAD are served\n", true, "Allow: GET, HEAD\r\n");
    }
    // A body is never read: reading one is what a client that trickles it would hold us to.
    if (request->hasBody) return plain(413, "a request body is not taken\n", !headOnly);
    const Content content = handler->second();
    return ResponseBytes(content.status, content.contentType, content.body, content.extraHeaders,
                         !headOnly);
}

}  // namespace skerro::telemetry
