#pragma once

#include <string>

namespace skerro::domain {

// One user as the repositories give it; each fills only the fields it knows.
struct User {
    std::string UUID;       // dashed VLESS UUID
    std::string Hash;       // Trojan hash
    std::string PublicKey;  // WireGuard public key
    double DailyQuota = 0;  // daily quota left, in mebibytes
};

}  // namespace skerro::domain
