#pragma once

#include <string>
#include <string_view>

namespace skerro::logger {

// Appends `text` as a JSON string, quotes included: control bytes as \t \n \r or \u00XX, quote
// and backslash escaped, a byte that does not start a valid UTF-8 sequence as \ufffd, and every
// valid sequence unchanged.
void AppendJsonString(std::string& out, std::string_view text);

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
std::size_t ValidUtf8Length(std::string_view text);

}  // namespace skerro::logger
