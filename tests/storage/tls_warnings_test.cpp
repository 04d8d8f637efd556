#include "storage/tls_warnings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace skerro::storage {
namespace {

// An access control list as the kernel keeps it (the system.posix_acl_access attribute): one
// user besides the owner (uid 4242) may read, the group nothing; the mask lets that user read.
// The group bits of the file's mode then show the mask, r--, as on the credentials that systemd
// hands a service.
std::string oneUserMayRead() {
    auto entry = [](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        char bytes[8];
        std::memcpy(bytes, &tag, 2);
        std::memcpy(bytes + 2, &permissions, 2);
        std::memcpy(bytes + 4, &id, 4);
        return std::string(bytes, sizeof(bytes));
    };
    constexpr std::uint32_t kVersion = 2;
    constexpr std::uint32_t kNoId = 0xffffffff;
    std::string list(reinterpret_cast<const char*>(&kVersion), sizeof(kVersion));
    list += entry(0x01, 6, kNoId);  // the owner
    list += entry(0x02, 4, 4242);   // one named user
    list += entry(0x04, 0, kNoId);  // the group
    list += entry(0x10, 4, kNoId);  // the mask
    list += entry(0x20, 0, kNoId);  // all others
    return list;
}

Config withTls(TlsConfig tls, std::string password = "") {
    Config config;
    config.Password = std::move(password);
    config.Tls = std::move(tls);
    return config;
}

class TlsWarningsTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     ("skerro-tls-warnings-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // A key file of `mode`, with the list above when `listed`.
    std::string keyFile(const std::string& name, mode_t mode, bool listed = false) {
        const std::string path = (directory_ / name).string();
        std::ofstream(path) << "-----BEGIN PRIVATE KEY-----\n";
        if (listed) {
            const std::string list = oneUserMayRead();
            EXPECT_EQ(
                ::setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0)
                << std::strerror(errno);
        }
        // With a list, the group bits set its mask.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::filesystem::path directory_;
};

TEST_F(TlsWarningsTest, TellsOfSettingsUnusedWithoutTlsAndOfAKeyOthersMayRead) {
    struct Case {
        std::string what;
        Config config;
        std::optional<std::string> warning;  // none expected without one
    };
    const std::string privateKey = keyFile("private.key", 0600);
    const std::string groupKey = keyFile("group.key", 0640);
    const std::string everyoneKey = keyFile("everyone.key", 0604);
    const std::string credential = keyFile("credential.key", 0440, true);
    const std::string listedEveryone = keyFile("listed-everyone.key", 0644, true);
    const std::vector<Case> cases = {
        {"no tls, nothing set", withTls({}), std::nullopt},
        {"no tls, files set, a password",
         withTls({.Enabled = false, .CA = "/ca.pem", .Key = privateKey}, "pw"),
         "storage.tls.enabled is false, though settings of it are given (storage.tls.ca, "
         "storage.tls.key): the connections to the store are not encrypted, its password "
         "included"},
        {"no tls, a name set, no password", withTls({.Enabled = false, .Host = "redis.example"}),
         "storage.tls.enabled is false, though settings of it are given (storage.tls.host): the "
         "connections to the store are not encrypted"},
        {"tls without a client key", withTls({.Enabled = true, .CA = "/ca.pem"}), std::nullopt},
        {"tls, a key for its owner", withTls({.Enabled = true, .Key = privateKey}), std::nullopt},
        {"tls, a key its group may read", withTls({.Enabled = true, .Key = groupKey}),
         "storage.tls.key \"" + groupKey +
             "\" may be read by others than its owner (mode 0640): give it mode 0600, or hand it "
             "over with LoadCredential="},
        {"tls, a key all may read", withTls({.Enabled = true, .Key = everyoneKey}),
         "storage.tls.key \"" + everyoneKey +
             "\" may be read by others than its owner (mode 0604): give it mode 0600, or hand it "
             "over with LoadCredential="},
        // Mode 0440 as on systemd's credentials: the group bits show the list's mask, which lets
        // one named user read, not the group.
        {"tls, a key one more user may read", withTls({.Enabled = true, .Key = credential}),
         std::nullopt},
        {"tls, a listed key all may read", withTls({.Enabled = true, .Key = listedEveryone}),
         "storage.tls.key \"" + listedEveryone +
             "\" may be read by others than its owner (mode 0644): give it mode 0600, or hand it "
             "over with LoadCredential="},
        // Its loading fails and says why.
        {"tls, a missing key",
         withTls({.Enabled = true, .Key = (directory_ / "missing.key").string()}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> warnings = TlsWarnings(c.config);
        if (c.warning) {
            EXPECT_THAT(warnings, ::testing::ElementsAre(*c.warning));
        } else {
            EXPECT_THAT(warnings, ::testing::IsEmpty());
        }
    }
}

}  // namespace
}  // namespace skerro::storage
