// The RESP reader: any bytes, however they are split into reads, give the same replies and the
// same error as when they arrive at once; small limits are enforced, and nothing crashes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/resp_reader.h"

namespace {

using skerro::storage::Reply;
using skerro::storage::RespReader;

void describe(const Reply& reply, std::string& out) {
    out += std::to_string(static_cast<int>(reply.type));
    out += ':';
    out += std::to_string(reply.integer);
    out += ':';
    out += std::to_string(reply.number);
    out += ':';
    out += std::to_string(reply.text.size());
    out += reply.text;
    out += '[';
    for (const Reply& element : reply.elements) describe(element, out);
    out += ']';
}

RespReader::Limits smallLimits() {
    RespReader::Limits limits;
    limits.maxDepth = 8;
    limits.maxBulkLength = 4096;
    limits.maxAggregateCount = 256;
    limits.maxLineLength = 512;
    return limits;
}

// Feeds `input` in pieces cut at `cuts` (ascending offsets) and describes every outcome.
template <typename Cuts>
std::string readInPieces(std::string_view input, const Cuts& cuts) {
    RespReader reader(smallLimits());
    std::string outcome;
    std::size_t from = 0;
    auto drain = [&] {
        while (true) {
            auto next = reader.Next();
            if (!next) {
                outcome += "error:" + next.error().message;
                return false;
            }
            if (!*next) return true;
            describe(**next, outcome);
            outcome += ';';
        }
    };
    for (std::size_t cut : cuts) {
        reader.Feed(input.substr(from, cut - from));
        from = cut;
        if (!drain()) return outcome;
    }
    reader.Feed(input.substr(from));
    drain();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string whole = readInPieces(input, std::initializer_list<std::size_t>{});

    // Every single cut point for short inputs; for long ones, byte by byte and a spread of cuts.
    if (size <= 128) {
        for (std::size_t cut = 1; cut < size; ++cut) {
            if (readInPieces(input, std::initializer_list<std::size_t>{cut}) != whole) {
                std::abort();
            }
        }
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < size; ++cut) everyByte.push_back(cut);
    if (readInPieces(input, everyByte) != whole) std::abort();
    return 0;
}
