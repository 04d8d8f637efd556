// What a client sends the metrics server: the end of its head is found at the same place however
// the bytes arrive, and any head gets one whole, well-formed answer from the routes, with the
// status its head calls for, and nothing crashes.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telemetry/http_message.h"
#include "telemetry/http_routes.h"

namespace {

using skerro::telemetry::FindHeadEnd;
using skerro::telemetry::HttpRoutes;
using skerro::telemetry::ParseRequestHead;

constexpr std::string_view kBody = "m 1\n";

const HttpRoutes& routes() {
    static const HttpRoutes served = [] {
        HttpRoutes made;
        for (const char* path : {"/metrics", "/healthz"}) {
            made.Add(path, [] {
                return HttpRoutes::Content{.status = 200,
                                           .contentType = "text/plain",
                                           .body = std::string(kBody),
                                           .extraHeaders = ""};
            });
        }
        return made;
    }();
    return served;
}

// The end found when the bytes arrive `piece` at a time.
std::size_t endInPieces(std::string_view bytes, std::size_t piece) {
    std::size_t scanned = 0;
    for (std::size_t arrived = piece;; arrived += piece) {
        const std::string_view soFar = bytes.substr(0, arrived);
        const std::size_t end = FindHeadEnd(soFar, scanned);
        if (scanned > soFar.size()) std::abort();
        if (end != std::string_view::npos || arrived >= bytes.size()) return end;
    }
}

// The value of the Content-Length header in `head` (a response's); npos without one.
std::size_t contentLength(std::string_view head) {
    constexpr std::string_view kName = "\r\nContent-Length: ";
    const std::size_t at = head.find(kName);
    if (at == std::string_view::npos) return std::string_view::npos;
    std::size_t length = 0;
    const char* digits = head.data() + at + kName.size();
    if (std::from_chars(digits, head.data() + head.size(), length).ec != std::errc()) {
        std::abort();
    }
    return length;
}

void checkAnswer(std::string_view head) {
    const std::string answer = routes().Answer(head);
    if (!answer.starts_with("HTTP/1.1 ")) std::abort();
    int status = 0;
    if (std::from_chars(answer.data() + 9, answer.data() + 12, status).ec != std::errc()) {
        std::abort();
    }
    const std::size_t blank = answer.find("\r\n\r\n");
    if (blank == std::string::npos) std::abort();
    const std::string_view answerHead = std::string_view(answer).substr(0, blank + 2);
    const std::string_view body = std::string_view(answer).substr(blank + 4);
    if (answerHead.find("\r\nConnection: close\r\n") == std::string_view::npos) std::abort();

    const auto request = ParseRequestHead(head);
    if (!request) {
        if (status != 400) std::abort();
        return;
    }
    if (!request->path.starts_with('/') || request->path.find('?') != std::string::npos) {
        std::abort();
    }
    const bool served = request->path == "/metrics" || request->path == "/healthz";
    const bool readable = request->method == "GET" || request->method == "HEAD";
    const int expected = !served ? 404 : !readable ? 405 : request->hasBody ? 413 : 200;
    if (status != expected) std::abort();
    if (status == 200 && request->method == "GET" && body != kBody) std::abort();
    // HEAD gets the length of the body that GET would, and no body.
    if (request->method == "HEAD" && !body.empty()) std::abort();
    if (request->method != "HEAD" && contentLength(answerHead) != body.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::size_t scanned = 0;
    const std::size_t end = FindHeadEnd(bytes, scanned);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        if (endInPieces(bytes, piece) != end) std::abort();
    }
    // The server answers the head up to its end.
    if (end != std::string_view::npos) checkAnswer(bytes.substr(0, end));
    return 0;
}
