/*
 * Finds fields in log lines by text search instead of a full JSON parse. The message filters go
 * through the field lookup, which locates a member's name, checks that it stands where a name can
 * stand, and then takes either a quoted text with its escapes undone or a bare literal. Nothing
 * here keeps state, and the results are copies that don't depend on the input's lifetime.
 */
#include "tests/support/log_lines.h"

#include <cstdlib>

namespace skerro::testing {
namespace {

// `code` (below 0x10000) in UTF-8.
void appendUtf8(std::string& out, unsigned code) {
    // The code's size picks one, two or three bytes: 0x41 stays one byte, 0xe9 becomes c3 a9, and
    // 0x20ac becomes e2 82 ac.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// The JSON text that starts at `at`, just past its opening quote, with its escapes undone; up to
// the end of the line when it is not closed.
std::string textAt(std::string_view line, std::size_t at) {
    std::string text;
    while (at < line.size() && line[at] != '"') {
        const char c = line[at++];
        // A backslash that ends the line has nothing to escape and is kept as it is.
        if (c != '\\' || at == line.size()) {
            text += c;
            continue;
        }
        const char escaped = line[at++];
        switch (escaped) {
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'u':
                appendUtf8(text, static_cast<unsigned>(std::strtoul(
                                     std::string(line.substr(at, 4)).c_str(), nullptr, 16)));
                // This may step past the end when the escape is cut short; the loop condition then
                // ends the text.
                at += 4;
                break;
            default:  // '"', '\\' and '/' stand for themselves
                text += escaped;
        }
    }
    return text;
}

}  // namespace

bool HasMessage(std::string_view line, std::string_view message) {
    for (std::string_view key : {"msg", "M"}) {
        // A missing field gives nullopt, which equals no message, not even an empty one.
        if (LogField(line, key) == message) return true;
    }
    return false;
}

std::vector<std::string> WithMessage(const std::vector<std::string>& lines,
                                     std::string_view message) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (HasMessage(line, message)) found.push_back(line);
    }
    return found;
}

std::vector<std::string> WithMessage(std::string_view output, std::string_view message) {
    std::vector<std::string> found;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        if (HasMessage(line, message)) found.emplace_back(line);
        // The last line may lack a newline; dropping all that is left then ends the loop.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    }
    return found;
}

std::optional<std::string> LogField(std::string_view line, std::string_view name) {
    // The closing quote and colon belong to the key, so looking for "usage" passes over a member
    // named "usageTotal".
    const std::string key = "\"" + std::string(name) + "\":";
    for (std::size_t at = line.find(key); at != std::string_view::npos;
         at = line.find(key, at + 1)) {
        // A member's name follows the object's opening brace or a comma (and a space in a
        // console line); anywhere else the name is part of a text.
        const std::size_t before =
            at == 0 ? std::string_view::npos : line.find_last_not_of(' ', at - 1);
        if (before == std::string_view::npos || (line[before] != '{' && line[before] != ',')) {
            continue;
        }
        std::size_t start = at + key.size();
        if (start < line.size() && line[start] == ' ') ++start;
        if (start < line.size() && line[start] == '"') return textAt(line, start + 1);
        // A bare literal runs to the next comma or closing brace, or to the line's end: from
        // 1,"uuid" it takes 1.
        const std::size_t end = line.find_first_of(",}", start);
        return std::string(line.substr(start, end == std::string_view::npos ? end : end - start));
    }
    return std::nullopt;
}

std::string JsonText(std::string_view name, std::string_view text) {
    return "\"" + std::string(name) + "\":\"" + std::string(text) + "\"";
}

}  // namespace skerro::testing
