/*
 * Writes a configuration into the scratch directory, starts Prometheus on it and polls its
 * readiness page before the constructor returns. Queries then go over HTTP to the same port, with
 * the expression percent-encoded first. The configuration is written once and shared by all start
 * tries, as only the port changes, and that is passed on the command line.
 */
#include "tests/support/prometheus_server.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/free_port.h"
#include "tests/support/http.h"

namespace skerro::testing {
namespace {

constexpr int kStartTries = 3;  // another process may take the free port first

// The query text with every byte outside the unreserved set percent-encoded.
std::string urlEncoded(const std::string& text) {
    std::string encoded;
    // The bytes are taken as unsigned because isalnum is undefined for negative values other than
    // EOF.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating zero: a space becomes
            // %20, a plus sign %2B.
            char escape[4];
            std::snprintf(escape, sizeof(escape), "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

}  // namespace

PrometheusServer::PrometheusServer(const Options& options) {
    const std::string configPath = directory_.File("prometheus.yml");
    {
        // The inner scope closes the stream, so the text is on disk before the server reads it.
        std::ofstream config(configPath);
        config << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n";
        config << "rule_files:\n";
        for (const std::string& file : options.ruleFiles) config << "  - " << file << "\n";
        config << "scrape_configs:\n  - job_name: skerro\n    static_configs:\n"
               << "      - targets:\n";
        for (const std::string& target : options.targets)
            config << "          - " << target << "\n";
    }
    for (int attempt = 0; attempt < kStartTries; ++attempt) {
        port_ = FreePort();
        process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            .argv = {"/usr/bin/prometheus", "--config.file=" + configPath,
                     "--storage.tsdb.path=" + directory_.File("data"),
                     "--web.listen-address=" + LoopbackAddress(port_), "--log.level=warn"},
            .environment = EnvironmentWith({})});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A server that exits, as when its port was taken, ends the wait at once instead of using
        // up the 30 seconds.
        while (std::chrono::steady_clock::now() < deadline &&
               !process_->WaitForExit(std::chrono::milliseconds(0))) {
            if (HttpGet("http://" + LoopbackAddress(port_) + "/-/ready").status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The old process has to go first, because the next try uses the same data directory.
        process_.reset();
    }
    throw std::runtime_error("prometheus did not start");
}

std::string PrometheusServer::Query(const std::string& expression) const {
    return Api("query?query=" + urlEncoded(expression));
}

std::string PrometheusServer::Api(const std::string& path) const {
    return HttpGet("http://" + LoopbackAddress(port_) + "/api/v1/" + path).body;
}

}  // namespace skerro::testing
