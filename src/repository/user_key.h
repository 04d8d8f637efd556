#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "domain/user.h"

namespace skerro::repository {

// The shortest user key that converts to a UUID: four groups of 8, 4, 4 and 4 characters.
inline constexpr std::size_t kMinUserKeyLength = 20;

// The user key of a UUID: the text with every "-" removed.
std::string UserKeyOf(std::string_view uuid);

// The dashed UUID of a user key: bytes 1-8, 9-12, 13-16, 17-20 and the rest, joined by "-".
// Nothing is validated besides the length; a key shorter than 20 bytes is an error.
[[nodiscard]] Result<std::string> UUIDOf(std::string_view key);

// Records that carry only the one identifier a repository knows.
domain::User UserWithUUID(std::string uuid);
domain::User UserWithHash(std::string hash);
domain::User UserWithPublicKey(std::string publicKey);

}  // namespace skerro::repository
