/*
 * Checks the SOCKS5 messages as plain byte strings, with no socket involved. The cases follow the
 * order of a handshake: the greeting, the proxy's choice of method, the connect request, then the
 * length of the reply worked out from its first bytes. Refusals are matched by a fragment of their
 * message, so those fragments are part of what the codec must keep.
 */
#include "storage/socks5_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace skerro::storage::socks5 {
namespace {

using ::testing::HasSubstr;

// Builds the string byte by byte so that zero bytes are kept; construction from a C string would
// stop at the first one.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
}

TEST(Socks5Codec, GreetingOffersNoAuthenticationThenUserPassword) {
    EXPECT_EQ(kGreeting, bytes({0x05, 0x02, 0x00, 0x02}));
}

TEST(Socks5Codec, AcceptsOnlyTheChoiceOfNoAuthentication) {
    EXPECT_TRUE(CheckMethodChoice(bytes({0x05, 0x00})).has_value());
    // Method 2 is refused even though the greeting offers it: the codec names the missing support
    // instead of going on to a login.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {bytes({0x05, 0x02}), "requires user name and password authentication"},
        {bytes({0x05, 0xff}), "accepts none of the offered authentication methods"},
        {bytes({0x05, 0x01}), "unknown authentication method 0x01"},
        {bytes({0x04, 0x00}), "answered with version 4"},
        {bytes({0x05}), "short method choice"},
    };
    for (const auto& [choice, reason] : refused) {
        auto checked = CheckMethodChoice(choice);
        ASSERT_FALSE(checked.has_value());
        EXPECT_THAT(checked.error().message, HasSubstr(reason));
        EXPECT_EQ(checked.error().code, ErrorCode::kUnavailable);
    }
}

TEST(Socks5Codec, BuildsConnectRequestsForEachAddressType) {
    // The port goes last, high byte first: 6379 is 0x18 * 256 + 0xeb.
    EXPECT_EQ(BuildConnectRequest("192.168.1.20", 6379).value(),
              bytes({5, 1, 0, 1, 192, 168, 1, 20, 0x18, 0xeb}));
    EXPECT_EQ(BuildConnectRequest("2001:db8::1", 443).value(),
              bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                     0, 0, 0, 0, 0,    0,    0,    0,    1, 0x01, 0xbb}));
    EXPECT_EQ(BuildConnectRequest("redis.local", 65535).value(),
              bytes({5, 1, 0, 3, 11}) + "redis.local" + bytes({0xff, 0xff}));
    // The empty host goes as a name of length 0; the proxy decides what it means.
    EXPECT_EQ(BuildConnectRequest("", 6379).value(), bytes({5, 1, 0, 3, 0, 0x18, 0xeb}));
    // A literal followed by a NUL byte is no literal.
    const std::string withNul("127.0.0.1\0x", 11);
    EXPECT_EQ(BuildConnectRequest(withNul, 1).value(),
              bytes({5, 1, 0, 3, 11}) + withNul + bytes({0, 1}));
    // Not a dotted quad: a name, unresolved.
    EXPECT_EQ(BuildConnectRequest("1.2.3", 1).value(),
              bytes({5, 1, 0, 3, 5}) + "1.2.3" + bytes({0, 1}));
}

TEST(Socks5Codec, LimitsNameLengthAndPort) {
    EXPECT_TRUE(BuildConnectRequest(std::string(255, 'a'), 1).has_value());
    // A name's length travels in one byte, so 255 is the longest that fits.
    auto tooLong = BuildConnectRequest(std::string(256, 'a'), 1);
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_THAT(tooLong.error().message, HasSubstr("longer than 255"));
    EXPECT_FALSE(BuildConnectRequest("redis", 0).has_value());
}

TEST(Socks5Codec, MeasuresAndChecksTheConnectReply) {
    // With too few bytes to know the address size, the answer is the prefix length, telling the
    // caller how much to read first.
    EXPECT_EQ(ConnectReplyLength("").value(), kReplyPrefixLength);
    EXPECT_EQ(ConnectReplyLength(bytes({5, 0, 0})).value(), kReplyPrefixLength);
    // The result is the length of the whole reply, not of what remains: 4 header bytes, 4 of
    // address and 2 of port make 10, and an IPv6 address makes 22.
    EXPECT_EQ(ConnectReplyLength(bytes({5, 0, 0, 1, 127})).value(), 10u);
    EXPECT_EQ(ConnectReplyLength(bytes({5, 0, 0, 4, 0})).value(), 22u);
    // For a name, the fifth byte is its length: 5 + 9 + 2 = 16, and at most 5 + 255 + 2 = 262.
    EXPECT_EQ(ConnectReplyLength(bytes({5, 0, 0, 3, 9})).value(), 16u);
    EXPECT_EQ(ConnectReplyLength(bytes({5, 0, 0, 3, 255})).value(), 262u);

    // Two bytes are enough to report a failure code, so a proxy that sends a short refusal and
    // hangs up still yields its reason.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {bytes({4, 0, 0, 1, 0}), "answered with version 4"},
        {bytes({5, 5}), "connect failed: connection refused"},
        {bytes({5, 1, 0, 1, 0}), "connect failed: general SOCKS server failure"},
        {bytes({5, 0x2a}), "connect failed: unknown code"},
        {bytes({5, 0, 1}), "nonzero reserved byte"},
        {bytes({5, 0, 0, 2, 0}), "unknown address type 0x02"},
    };
    for (const auto& [reply, reason] : refused) {
        auto checked = ConnectReplyLength(reply);
        ASSERT_FALSE(checked.has_value());
        EXPECT_THAT(checked.error().message, HasSubstr(reason));
    }
}

}  // namespace
}  // namespace skerro::storage::socks5
