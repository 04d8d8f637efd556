#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace skerro::config {

// Turns environment entries ("NAME=value") into a nested mapping of texts. The key of an entry
// is its name lower-cased with every "_" turned into "."; each "." opens a level. An entry
// without "=" or with an empty name is skipped, and a later entry wins over an earlier one with
// the same key. Where one key runs through another (CYCLE and CYCLE_EXTRA), the shorter key's
// plain value wins, whichever entry comes first.
Value::Map EnvironmentMapping(std::span<const std::string_view> entries);

// Each dotted key of the entries, as EnvironmentMapping makes it, with the name of the variable
// that gives it ("cycle.extra" -> "CYCLE_EXTRA"; the later entry where two share a key), so that
// a failure can name what set a value.
using VariableNames = std::map<std::string, std::string, std::less<>>;
VariableNames EnvironmentVariableNames(std::span<const std::string_view> entries);

// The entries of the process environment, in its order.
std::vector<std::string_view> ProcessEnvironment();

}  // namespace skerro::config
