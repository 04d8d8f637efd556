#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace skerro::logger {

// One typed key/value pair of a log entry. It refers to the caller's strings, which outlive the
// log call that the field is made for.
struct Field {
    enum class Kind : std::uint8_t { kText, kError, kFloat, kInteger };

    std::string_view key;
    Kind kind;
    std::string_view text;  // kText and kError
    union {
        double number;         // kFloat
        std::int64_t integer;  // kInteger
    };
};

constexpr Field Text(std::string_view key, std::string_view value) {
    return Field{.key = key, .kind = Field::Kind::kText, .text = value, .integer = 0};
}

constexpr Field Float(std::string_view key, double value) {
    return Field{.key = key, .kind = Field::Kind::kFloat, .text = {}, .number = value};
}

constexpr Field Integer(std::string_view key, std::int64_t value) {
    return Field{.key = key, .kind = Field::Kind::kInteger, .text = {}, .integer = value};
}

// The failure being reported, under the key "error".
inline Field Err(const Error& error) {
    return Field{.key = "error", .kind = Field::Kind::kError, .text = error.message, .integer = 0};
}

}  // namespace skerro::logger
