/*
 * Converts a decoded reply, or the error that came in its place, into plain strings, a list or
 * pairs. The converters first pass an incoming error through unchanged, then check the reply's
 * type, and then move the text out of the reply they own. A type that does not fit becomes an
 * error naming both what came and what was wanted.
 */
#include "storage/reply.h"

namespace skerro::storage {
namespace {

// Errors and big numbers carry text as well, but do not count as strings here.
bool isString(const Reply& reply) {
    return reply.type == ReplyType::kBulkString || reply.type == ReplyType::kSimpleString ||
           reply.type == ReplyType::kVerbatim;
}

std::string_view typeName(ReplyType type) {
    switch (type) {
        case ReplyType::kSimpleString:
            return "simple string";
        case ReplyType::kBulkString:
            return "bulk string";
        case ReplyType::kVerbatim:
            return "verbatim string";
        case ReplyType::kError:
            return "error";
        case ReplyType::kInteger:
            return "integer";
        case ReplyType::kDouble:
            return "double";
        case ReplyType::kBoolean:
            return "boolean";
        case ReplyType::kBigNumber:
            return "big number";
        case ReplyType::kNull:
            return "null";
        case ReplyType::kArray:
            return "array";
        case ReplyType::kSet:
            return "set";
        case ReplyType::kMap:
            return "map";
        case ReplyType::kPush:
            return "push";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "unknown";
}

// An integer given to ReplyText, for example, yields "redis: unexpected integer reply, wanted a
// string".
std::unexpected<Error> unexpectedType(const Reply& reply, std::string_view wanted) {
    return Fail("redis: unexpected " + std::string(typeName(reply.type)) + " reply, wanted " +
                std::string(wanted));
}

}  // namespace

Result<std::string> ReplyText(Result<Reply> reply) {
    if (!reply) return std::unexpected(std::move(reply).error());
    // Tested before the string check, which would otherwise report a missing value as a wrong
    // type.
    if (reply->type == ReplyType::kNull) return Fail(kNilMessage, ErrorCode::kNotFound);
    if (!isString(*reply)) return unexpectedType(*reply, "a string");
    return std::move(reply->text);
}

Result<std::vector<std::string>> ReplyStrings(Result<Reply> reply) {
    if (!reply) return std::unexpected(std::move(reply).error());
    if (reply->type != ReplyType::kArray && reply->type != ReplyType::kSet) {
        return unexpectedType(*reply, "an array");
    }
    std::vector<std::string> members;
    members.reserve(reply->elements.size());
    for (Reply& element : reply->elements) {
        // One member that is not a string, a null included, fails the whole conversion; no partial
        // list is returned.
        if (!isString(element)) return unexpectedType(element, "a string member");
        members.push_back(std::move(element.text));
    }
    return members;
}

Result<std::vector<std::pair<std::string, std::string>>> ReplyPairs(Result<Reply> reply) {
    if (!reply) return std::unexpected(std::move(reply).error());
    // RESP3 gives a map; RESP2 gives the same pairs as one flat array.
    if (reply->type != ReplyType::kMap && reply->type != ReplyType::kArray) {
        return unexpectedType(*reply, "a map");
    }
    std::vector<Reply>& elements = reply->elements;
    // The loop below reads elements i and i + 1 together. With three elements, i = 2 would reach
    // for elements[3], so an odd count has to be refused first.
    if (elements.size() % 2 != 0) return Fail("redis: map reply with an odd number of elements");
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(elements.size() / 2);
    for (std::size_t i = 0; i < elements.size(); i += 2) {
        if (!isString(elements[i]) || !isString(elements[i + 1])) {
            // Names the first of the two that is not a string.
            return unexpectedType(isString(elements[i]) ? elements[i + 1] : elements[i],
                                  "a string field or value");
        }
        // Pairs keep the order of the reply, and a repeated field stays as a separate pair.
        pairs.emplace_back(std::move(elements[i].text), std::move(elements[i + 1].text));
    }
    return pairs;
}

}  // namespace skerro::storage
