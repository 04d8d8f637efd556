#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace skerro::testing {

// A new directory of its own under the system's temporary one ("skerro-PURPOSE-XXXXXX"), removed
// with all it holds when this goes, a failed test's too.
class TempDirectory {
public:
    // Throws std::runtime_error when the directory cannot be made.
    explicit TempDirectory(std::string_view purpose = "test") {
        std::string pattern = (std::filesystem::temp_directory_path() /
                               ("skerro-" + std::string(purpose) + "-XXXXXX"))
                                  .string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory " + pattern);
        }
        path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    std::string Path() const { return path_.string(); }
    // The path of `name` inside the directory.
    std::string File(std::string_view name) const { return (path_ / name).string(); }
    // The names of the entries it holds, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

}  // namespace skerro::testing
