#pragma once

#include <string>
#include <utility>
#include <vector>

namespace skerro::testing {

// The sample lines of the daemon's own metrics (skerro_*) in a text exposition.
std::vector<std::string> SkerroSamples(const std::string& exposition);

// `promtool check metrics` over `exposition`: its exit status and what it said.
std::pair<int, std::string> PromtoolCheckMetrics(const std::string& exposition);

}  // namespace skerro::testing
