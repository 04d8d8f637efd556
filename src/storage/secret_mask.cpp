#include "storage/secret_mask.h"

#include <algorithm>
#include <cctype>

namespace skerro::storage {
namespace {

constexpr std::string_view kHidden = "(hidden)";

// A byte that continues a word: a letter, a digit, "_", or part of a UTF-8 sequence.
bool isWordByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) != 0 || c == '_' || byte >= 0x80;
}

bool isQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// The length of the longest beginning of `secret` that stands at `from` in `text` and ends where
// the quote before `from` closes, or where the text ends (a server that cut its whole answer);
// 0 when there is none of at least the shortest hidden length.
std::size_t quotedCut(std::string_view text, std::size_t from, std::string_view secret) {
    const char quote = text[from - 1];
    const std::string_view rest = text.substr(from);
    std::size_t common = 0;
    const std::size_t most = std::min(rest.size(), secret.size());
    while (common < most && rest[common] == secret[common]) ++common;
    // The secret may hold the quote itself: the run ends at the last such quote that fits.
    for (std::size_t length = common; length >= kShortestHiddenCut; --length) {
        if (length == rest.size() || rest[length] == quote) return length;
    }
    return 0;
}

std::string withoutCuts(std::string text, std::string_view secret) {
    for (std::size_t at = 1; at <= text.size(); ++at) {
        if (!isQuote(text[at - 1])) continue;
        const std::size_t length = quotedCut(text, at, secret);
        if (length == 0) continue;
        text.replace(at, length, kHidden);
        // Past the closing quote, which opens nothing.
        at += kHidden.size() + 1;
    }
    return text;
}

std::string withoutWholeSecret(std::string text, std::string_view secret) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        const std::size_t end = at + secret.size();
        const bool whole = (at == 0 || !isWordByte(text[at - 1])) &&
                           (end == text.size() || !isWordByte(text[end]));
        if (!whole) {
            ++at;
            continue;
        }
        text.replace(at, secret.size(), kHidden);
        at += kHidden.size();
    }
    return text;
}

}  // namespace

std::string WithoutSecret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    text = withoutWholeSecret(withoutCuts(std::move(text), secret), secret);
    // Redis quotes a refused command's arguments with each CR and LF turned into a space, so
    // that its answer stays one line.
    if (secret.find_first_of("\r\n") == std::string_view::npos) return text;
    std::string quoted(secret);
    std::replace_if(
        quoted.begin(), quoted.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return withoutWholeSecret(withoutCuts(std::move(text), quoted), quoted);
}

}  // namespace skerro::storage
