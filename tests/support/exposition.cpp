/*
 * Picks the daemon's own samples out of a metrics text, and has promtool judge such a text in a
 * child process.
 */
#include "tests/support/exposition.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/temp_directory.h"

namespace skerro::testing {

std::vector<std::string> SkerroSamples(const std::string& exposition) {
    std::vector<std::string> lines;
    std::istringstream stream(exposition);
    for (std::string line; std::getline(stream, line);) {
        // Lines such as "# HELP skerro_..." begin with "#" and so are left out.
        if (line.starts_with("skerro_")) lines.push_back(line);
    }
    return lines;
}

std::pair<int, std::string> PromtoolCheckMetrics(const std::string& exposition) {
    const TempDirectory directory("exposition");
    const std::string file = directory.File("metrics");
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // promtool reads it.
    std::ofstream(file) << exposition;
    ChildProcess promtool(
        {.argv = {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + file + " 2>&1"},
         .environment = EnvironmentWith({})});
    const std::optional<int> status = promtool.WaitForExit(std::chrono::seconds(30));
    // -1 means that promtool did not end in time.
    return {status.value_or(-1), promtool.Output()};
}

}  // namespace skerro::testing
