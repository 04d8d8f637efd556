#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace skerro::storage {

// The kinds of value a server can answer with, RESP2 and RESP3 alike. A blob error arrives as
// kError and a verbatim string keeps only its text, without the three-letter format.
enum class ReplyType : std::uint8_t {
    kSimpleString,
    kBulkString,
    kVerbatim,
    kError,
    kInteger,
    kDouble,
    kBoolean,
    kBigNumber,
    kNull,
    kArray,
    kSet,
    kMap,
    kPush,
};

// One decoded reply. Attributes that the server attaches are not kept.
struct Reply {
    ReplyType type = ReplyType::kNull;
    std::int64_t integer = 0;     // kInteger; kBoolean as 0 or 1
    double number = 0;            // kDouble
    std::string text;             // strings, errors, big numbers (their digits)
    std::vector<Reply> elements;  // aggregates; a map as key, value, key, value, ...

    bool IsAggregate() const {
        return type == ReplyType::kArray || type == ReplyType::kSet || type == ReplyType::kMap ||
               type == ReplyType::kPush;
    }
};

// The error that the null reply to a read of a missing value becomes.
inline constexpr const char* kNilMessage = "redis: nil";

// The text of a string reply; the null reply gives the missing-value error (kNotFound).
[[nodiscard]] Result<std::string> ReplyText(Result<Reply> reply);

// The members of an array or set reply of strings (SMEMBERS, in either protocol).
[[nodiscard]] Result<std::vector<std::string>> ReplyStrings(Result<Reply> reply);

// The field/value pairs of a map reply, or of the flat array that RESP2 gives instead
// (HGETALL).
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> ReplyPairs(
    Result<Reply> reply);

}  // namespace skerro::storage
