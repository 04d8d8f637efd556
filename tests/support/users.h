#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Numbered test users, one scheme for every test: user `n` has the key UserKey(n), the UUID the
// daemon makes of it, and the e-mail the proxy knows it by under the identifier "nuvlat".
namespace skerro::testing {

// Bytes in a mebibyte, the unit of the quotas and of the charges.
inline constexpr std::int64_t kMebibyte = 1'048'576;

// 32 lowercase hex digits: "abcd" and `n` in the first eight, `n` again in the last 24, so that
// no key is all zeros and every key holds letters.
inline std::string UserKey(int n) {
    char key[33];
    std::snprintf(key, sizeof(key), "%08x%024x", 0xabcd0000U + static_cast<unsigned>(n),
                  static_cast<unsigned>(n));
    return key;
}

// The key with dashes at the places of a UUID's groups, as the daemon turns a key into a UUID.
inline std::string UserUUID(int n) {
    const std::string key = UserKey(n);
    return key.substr(0, 8) + "-" + key.substr(8, 4) + "-" + key.substr(12, 4) + "-" +
           key.substr(16, 4) + "-" + key.substr(20);
}

inline std::string UserEmail(int n) { return UserUUID(n) + "@nuvlat"; }

}  // namespace skerro::testing
