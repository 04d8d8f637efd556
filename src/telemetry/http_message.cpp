#include "telemetry/http_message.h"

#include <algorithm>
#include <cctype>

namespace skerro::telemetry {
namespace {

std::string_view reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The next line of `text` without its line break (CRLF, or a bare LF as lenient readers take).
std::string_view takeLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Any run of zeros says the same as "0".
bool isZero(std::string_view number) {
    return !number.empty() && number.find_first_not_of('0') == std::string_view::npos;
}

// The path and query of a request target: the origin form as it is; of the absolute form (an
// http or https URI) what follows the authority, "/" when nothing or only a query does. Empty
// for any other target.
std::string_view pathAndQueryOf(std::string_view target) {
    if (target.starts_with('/')) return target;
    const std::size_t schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return {};
    const std::string_view scheme = target.substr(0, schemeEnd);
    if (!sameName(scheme, "http") && !sameName(scheme, "https")) return {};
    const std::string_view rest = target.substr(schemeEnd + 3);
    const std::size_t authorityEnd = rest.find_first_of("/?");
    if (rest.empty() || authorityEnd == 0) return {};  // an http URI names a host
    if (authorityEnd == std::string_view::npos || rest[authorityEnd] == '?') return "/";
    return rest.substr(authorityEnd);
}

}  // namespace

std::size_t FindHeadEnd(std::string_view bytes, std::size_t& scanned) {
    // The empty line ends where a line feed follows a line feed, with or without a carriage
    // return between them; the two bytes before each one are looked back at, never scanned again.
    for (std::size_t at = scanned; at < bytes.size(); ++at) {
        if (bytes[at] != '\n' || at == 0) continue;
        if (bytes[at - 1] == '\n' || (at >= 2 && bytes[at - 1] == '\r' && bytes[at - 2] == '\n')) {
            scanned = at + 1;
            return at + 1;
        }
    }
    scanned = bytes.size();
    return std::string_view::npos;
}

Result<HttpRequest> ParseRequestHead(std::string_view head) {
    const std::string_view line = takeLine(head);
    const std::size_t firstSpace = line.find(' ');
    const std::size_t lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
        return Fail("the request line is not METHOD TARGET VERSION");
    }
    HttpRequest request;
    request.method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    const std::string_view pathAndQuery = pathAndQueryOf(target);
    if (!isToken(request.method) || pathAndQuery.empty() ||
        target.find(' ') != std::string_view::npos || !version.starts_with("HTTP/1.")) {
        return Fail("the request line is not METHOD TARGET VERSION");
    }
    request.path = pathAndQuery.substr(0, pathAndQuery.find('?'));

    while (!head.empty()) {
        const std::string_view field = takeLine(head);
        if (field.empty()) break;
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) {
            return Fail("a header field is not NAME: VALUE");
        }
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = trimmed(field.substr(colon + 1));
        if (sameName(name, "Transfer-Encoding") ||
            (sameName(name, "Content-Length") && !isZero(value))) {
            request.hasBody = true;
        }
    }
    return request;
}

std::string ResponseBytes(int status, std::string_view contentType, std::string_view body,
                          std::string_view extraHeaders, bool withBody) {
    std::string response = "HTTP/1.1 " + std::to_string(status) + " ";
    response += reasonOf(status);
    response += "\r\nContent-Type: ";
    response += contentType;
    response += "\r\nContent-Length: " + std::to_string(body.size());
    response += "\r\nConnection: close\r\n";
    response += extraHeaders;
    response += "\r\n";
    if (withBody) response += body;
    return response;
}

}  // namespace skerro::telemetry
