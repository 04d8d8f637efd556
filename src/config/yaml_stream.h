#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skerro::config {

// The bytes of a YAML stream as the parser is to read them: nothing when they hold what YAML
// forbids in a stream, that is a control byte other than tab, line feed and carriage return
// (NUL among them), or bytes that are no UTF-8 (a file in UTF-16 or UTF-32 included); otherwise
// the text with every line break, CR LF or a lone CR, made a line feed, as YAML reads all three.
std::optional<std::string> YamlStreamText(std::string_view bytes);

}  // namespace skerro::config
