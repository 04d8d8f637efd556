// The configuration: a YAML file and environment entries of any content build a record or fail
// with the full decoding report, and never crash.
//
// Input: the file's text, a NUL byte, then environment entries separated by NUL bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/yaml_layer.h"

namespace {

// "N error(s) decoding:\n\n* ...\n* ..." with N lines, sorted, each naming a key in quotes.
bool isDecodingReport(std::string_view report) {
    std::size_t colon = report.find(" error(s) decoding:\n");
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::size_t count = std::stoul(std::string(report.substr(0, colon)));
    std::string_view rest = report.substr(colon + std::string_view(" error(s) decoding:\n").size());
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        if (!rest.starts_with("\n* '")) return false;
        rest.remove_prefix(3);
        std::size_t next = rest.find("\n* '");
        lines.push_back(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    }
    return lines.size() == count && std::is_sorted(lines.begin(), lines.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    std::vector<std::string_view> environment;
    for (std::string_view rest = input.substr(split); !rest.empty();) {
        rest.remove_prefix(1);
        std::size_t end = std::min(rest.find('\0'), rest.size());
        environment.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }

    auto config = skerro::config::BuildConfig(
        skerro::config::ParseYamlMapping(input.substr(0, split)), environment);
    if (config) {
        const auto& root = **config;
        if (!root.Wireguard || !root.Trojan || !root.VLess || !root.Storage || !root.Logger) {
            std::abort();
        }
    } else if (!isDecodingReport(config.error().message)) {
        std::abort();
    }
    return 0;
}
