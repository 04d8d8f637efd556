#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "config/value.h"

// Weak typing of key-store values into the three setting types. Errors carry the reason only;
// the caller puts the full key in front.
namespace skerro::config {

// Text: texts as they are, booleans "1"/"0", numbers in plain decimal.
Result<std::string> DecodeText(const Value& value);

// Boolean: booleans as they are, numbers true when not zero, and the texts 1 t T TRUE true True
// / 0 f F FALSE false False and the empty text.
Result<bool> DecodeBool(const Value& value);

// List of text: a text split at every ",", a list item by item, a lone number or boolean as one
// element, an empty mapping as no elements. An item that is a list or a mapping fails the
// whole list, naming the item's index.
Result<std::vector<std::string>> DecodeTextList(const Value& value);

}  // namespace skerro::config
