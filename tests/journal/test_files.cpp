/*
 * Reads and writes whole files as raw bytes for the tests, and throws when a file cannot be
 * opened, so a test stops there instead of comparing against nothing.
 */
#include "tests/journal/test_files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace skerro::journal {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    // For an empty file this sets the stream's failbit, but str() still returns an empty string.
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace skerro::journal
