#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Log lines as the tests read them. A JSON line holds its message under "msg", or "M" under the
// debug preset's short keys, and its fields as members beside it: {"level":"INFO",...,
// "msg":"updated bandwidth usage","uuid":"...","usage":1}. A console line ends with its fields
// as one JSON object whose members have a space after the colon: ...\t{"uuid": "...", "usage": 1}.
namespace skerro::testing {

// Whether `line` is a JSON line whose message is `message`, under either key.
bool HasMessage(std::string_view line, std::string_view message);

// The lines among `lines` whose message is `message`, in their order.
std::vector<std::string> WithMessage(const std::vector<std::string>& lines,
                                     std::string_view message);
// The same among the lines of `output`, a program's output.
std::vector<std::string> WithMessage(std::string_view output, std::string_view message);

// The value of the field `name` in a line, JSON or console: a text with its escapes undone, or a
// number or other literal as written; nothing when the line has no such field.
std::optional<std::string> LogField(std::string_view line, std::string_view name);

// A text member as a JSON line writes it, "name":"text", for matching within a line.
std::string JsonText(std::string_view name, std::string_view text);

}  // namespace skerro::testing
