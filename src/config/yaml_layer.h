#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/value.h"

namespace skerro::config {

// Parses one YAML document whose top level is a mapping into key-store values. Plain scalars are
// typed by the YAML 1.2 core schema: true/false are booleans, yes/no/on/off stay texts; a scalar
// tagged with a type outside that schema (!!binary, !!timestamp, !custom) is its text. An entry
// whose key is null or a collection is left out. Gives nothing for bytes that YAML forbids (see
// YamlStreamText; a lone CR is a line break), a syntax error, a key repeated within one mapping,
// a scalar that does not read as its core tag's type, a top level that is not a mapping, or a
// document too deep, or too large once its aliases are expanded, to hold.
std::optional<Value::Map> ParseYamlMapping(std::string_view text);

// Reads the whole file and parses it as above; gives nothing when it cannot be read.
std::optional<Value::Map> LoadYamlFile(const std::string& path);

}  // namespace skerro::config
