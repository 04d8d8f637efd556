#pragma once

#include <string>

namespace skerro::testing {

struct HttpResponse {
    int status = 0;  // 0 when nothing answered
    std::string body;
};

// GET of `url` through curl, as an operator's tools ask.
HttpResponse HttpGet(const std::string& url);

}  // namespace skerro::testing
