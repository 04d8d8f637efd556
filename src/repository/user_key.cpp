/*
 * Converts between dashed UUIDs and dash-free user keys, and builds users that carry a single
 * identifier.
 */
#include "repository/user_key.h"

#include "repository/quote.h"

namespace skerro::repository {

std::string UserKeyOf(std::string_view uuid) {
    std::string key;
    key.reserve(uuid.size());
    for (char c : uuid) {
        if (c != '-') key += c;
    }
    return key;
}

Result<std::string> UUIDOf(std::string_view key) {
    // This check keeps the substr calls below from throwing: at exactly 20 characters substr(20)
    // is still valid and empty.
    if (key.size() < kMinUserKeyLength) {
        return Fail("user key " + Quote(key) + " is shorter than 20 characters");
    }
    std::string uuid;
    uuid.reserve(key.size() + 4);
    uuid.append(key.substr(0, 8)).append("-");
    uuid.append(key.substr(8, 4)).append("-");
    uuid.append(key.substr(12, 4)).append("-");
    uuid.append(key.substr(16, 4)).append("-");
    // The tail may have any length: a 32-character key ends in 12 characters and gives a UUID of
    // 36.
    uuid.append(key.substr(20));
    return uuid;
}

domain::User UserWithUUID(std::string uuid) {
    domain::User user;
    user.UUID = std::move(uuid);
    return user;
}

domain::User UserWithHash(std::string hash) {
    domain::User user;
    user.Hash = std::move(hash);
    return user;
}

domain::User UserWithPublicKey(std::string publicKey) {
    domain::User user;
    user.PublicKey = std::move(publicKey);
    return user;
}

}  // namespace skerro::repository
