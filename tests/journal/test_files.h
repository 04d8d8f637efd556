#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace skerro::journal {

// A new directory under the system's temporary one, removed with all it holds when dropped.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // The path of `name` inside the directory.
    std::string File(std::string_view name) const;
    // The names of the files it holds, sorted.
    std::vector<std::string> Names() const;

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);

}  // namespace skerro::journal
