#pragma once

#include <string>
#include <string_view>

namespace skerro::storage {

// `text` (a server's refusal) with every trace of `secret` replaced by "(hidden)". A server may
// quote the arguments of a command that it refuses, and the password is one of them. It is
// hidden where it stands whole, between quotes or as a word of its own, and left alone where its
// text is only part of a longer word ("a" in "invalid"). A server also cuts what it quotes
// (Redis quotes at most 128 bytes of an unknown command's arguments), so a quoted run that is a
// beginning of the secret, at least kShortestHiddenCut bytes long, is hidden as well; a shorter
// one tells too little to be worth hiding the server's words for. A secret that holds CR or LF is
// hidden also where each of them reads as a space, as Redis quotes it.
[[nodiscard]] std::string WithoutSecret(std::string text, std::string_view secret);

inline constexpr std::size_t kShortestHiddenCut = 4;

}  // namespace skerro::storage
