/*
 * Encodes commands as length-prefixed text, so arguments may hold any bytes, line breaks included.
 */
#include "storage/command_writer.h"

#include <charconv>

namespace skerro::storage {
namespace {

void appendHeader(std::string& out, char kind, std::size_t count) {
    // A 64-bit count has at most 20 digits, so the conversion always fits.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), count);
    out += kind;
    out.append(digits, end);
    out += "\r\n";
}

}  // namespace

void AppendCommand(std::string& out, std::span<const std::string_view> args) {
    // GET with key ab becomes *2, $3, GET, $2, ab, each ended by CRLF.
    appendHeader(out, '*', args.size());
    for (std::string_view arg : args) {
        appendHeader(out, '$', arg.size());
        out += arg;
        out += "\r\n";
    }
}

}  // namespace skerro::storage
