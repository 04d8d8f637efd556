#include "storage/tls_warnings.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <utility>

namespace skerro::storage {
namespace {

// The settings of `tls` that are given, by their keys.
std::string givenSettings(const TlsConfig& tls) {
    const std::pair<const char*, const std::string&> settings[] = {
        {"storage.tls.ca", tls.CA},
        {"storage.tls.host", tls.Host},
        {"storage.tls.cert", tls.Cert},
        {"storage.tls.key", tls.Key},
    };
    std::string given;
    for (const auto& [key, value] : settings) {
        if (value.empty()) continue;
        given += (given.empty() ? "" : ", ") + std::string(key);
    }
    return given;
}

// Whether others than the owner of `file` may read it. With an access control list the group
// bits of the mode are its mask, not the group's permission (systemd hands over credentials so,
// readable by the service's user alone): there only the bits for all others are judged.
bool readableByOthers(const std::string& file, mode_t& mode) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return false;
    mode = status.st_mode & 07777;
    const bool listed = ::getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
    return (mode & S_IROTH) != 0 || (!listed && (mode & S_IRGRP) != 0);
}

}  // namespace

std::vector<std::string> TlsWarnings(const Config& config) {
    std::vector<std::string> warnings;
    const TlsConfig& tls = config.Tls;
    if (!tls.Enabled) {
        if (const std::string given = givenSettings(tls); !given.empty()) {
            warnings.push_back("storage.tls.enabled is false, though settings of it are given (" +
                               given + "): the connections to the store are not encrypted" +
                               (config.Password.empty() ? "" : ", its password included"));
        }
        return warnings;
    }
    if (mode_t mode = 0; !tls.Key.empty() && readableByOthers(tls.Key, mode)) {
        char octal[8];
        std::snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned>(mode));
        warnings.push_back("storage.tls.key \"" + tls.Key +
                           "\" may be read by others than its owner (mode " + octal +
                           "): give it mode 0600, or hand it over with LoadCredential=");
    }
    return warnings;
}

}  // namespace skerro::storage
