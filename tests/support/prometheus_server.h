#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_directory.h"

namespace skerro::testing {

// A real Prometheus server on a free loopback port that scrapes `targets` every second and
// evaluates `ruleFiles` every second, with its storage in a scratch directory; killed by its own
// PID when this goes.
class PrometheusServer {
public:
    struct Options {
        std::vector<std::string> targets;    // host:port, scraped at /metrics
        std::vector<std::string> ruleFiles;  // paths
    };

    // Starts the server and waits until it is ready; throws std::runtime_error when it is not.
    explicit PrometheusServer(const Options& options);

    // The JSON answer of an instant query through the HTTP API.
    std::string Query(const std::string& expression) const;
    // The JSON answer of GET /api/v1/<path>.
    std::string Api(const std::string& path) const;
    std::string Output() const { return process_->ErrorOutput(); }

private:
    TempDirectory directory_{"prometheus"};
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;  // after the directory: ends before it goes
};

}  // namespace skerro::testing
