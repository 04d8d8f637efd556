/*
 * Runs curl as a child process for one GET and splits its output into body and status.
 */
#include "tests/support/http.h"

#include <chrono>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace skerro::testing {

HttpResponse HttpGet(const std::string& url) {
    // The status goes on a line of its own after the body.
    ChildProcess curl({.argv = {"/usr/bin/curl", "--silent", "--noproxy", "*", "--max-time", "10",
                                "--output", "-", "--write-out", "\n%{http_code}", url},
                       .environment = EnvironmentWith({})});
    if (!curl.WaitForExit(std::chrono::seconds(20))) throw std::runtime_error("curl hangs");
    const std::string output = curl.Output();
    // The last newline is the one written before the status, so newlines in the body survive:
    // "a\nb\n200" gives 200 and "a\nb".
    const std::size_t newline = output.rfind('\n');
    if (newline == std::string::npos) throw std::runtime_error("curl wrote no status");
    return {std::stoi(output.substr(newline + 1)), output.substr(0, newline)};
}

}  // namespace skerro::testing
