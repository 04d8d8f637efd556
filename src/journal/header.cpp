/*
 * Tells a journal this program can read from one it cannot, and singles out newer versions so that
 * the reason names both version numbers.
 */
#include "journal/header.h"

#include <charconv>

namespace skerro::journal {
namespace {

constexpr std::string_view kName = "skerro usage journal ";

}  // namespace

std::optional<std::string> ForeignFormat(std::string_view file) {
    // The second test accepts an empty file too, since every string starts with the empty one.
    if (file.starts_with(kHeader) || kHeader.starts_with(file)) return std::nullopt;
    if (file.starts_with(kName)) {
        const std::string_view rest = file.substr(kName.size());
        unsigned version = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), version);
        // The number must be followed by a newline: "2\n" after the name is reported as version 2,
        // a bare "2" as no journal.
        if (error == std::errc() && end != rest.data() && end < rest.data() + rest.size() &&
            *end == '\n' && version > kVersion) {
            return "a usage journal of version " + std::to_string(version) +
                   ", newer than this program reads (" + std::to_string(kVersion) + ")";
        }
    }
    return "not a usage journal";
}

}  // namespace skerro::journal
