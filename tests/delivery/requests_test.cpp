/*
 * Builds the requests for one user and parses them back to check what goes on the wire. An
 * operation travels as a type name plus serialized bytes, and in an add the user's account is
 * wrapped the same way inside it, so each layer is parsed before its fields are compared. The
 * counter names are checked as plain text.
 */
#include "delivery/vless/proxy/requests.h"

#include <gtest/gtest.h>

#include "xray/app/proxyman/command/command.pb.h"
#include "xray/proxy/vless/account.pb.h"

namespace skerro::delivery::vless {
namespace {

namespace command = xray::app::proxyman::command;

const Config kConfig{.Flow = "xtls-rprx-vision",
                     .Inbound = "edge-in",
                     .Endpoint = "127.0.0.1:1",
                     .Identifier = "example.net",
                     .Encryption = "none"};
const std::string kUuid = "0123abcd-4567-89ab-cdef-0123456789ab";

TEST(RequestsTest, AddUserCarriesTypedOperationAndAccount) {
    command::AlterInboundRequest request;
    BuildAddUser(kUuid, kConfig, request);

    EXPECT_EQ(request.tag(), "edge-in");
    // The type name tells the receiver which message the bytes hold, so it is compared in full
    // before they are parsed.
    ASSERT_EQ(request.operation().type(), "xray.app.proxyman.command.AddUserOperation");
    command::AddUserOperation operation;
    ASSERT_TRUE(operation.ParseFromString(request.operation().value()));
    EXPECT_EQ(operation.user().level(), 0u);
    EXPECT_EQ(operation.user().email(), kUuid + "@example.net");
    ASSERT_EQ(operation.user().account().type(), "xray.proxy.vless.Account");
    xray::proxy::vless::Account account;
    ASSERT_TRUE(account.ParseFromString(operation.user().account().value()));
    EXPECT_EQ(account.id(), kUuid);
    EXPECT_EQ(account.flow(), "xtls-rprx-vision");
    EXPECT_EQ(account.encryption(), "none");
}

TEST(RequestsTest, RemoveUserCarriesTheEmail) {
    command::AlterInboundRequest request;
    BuildRemoveUser(kUuid, kConfig, request);

    EXPECT_EQ(request.tag(), "edge-in");
    ASSERT_EQ(request.operation().type(), "xray.app.proxyman.command.RemoveUserOperation");
    command::RemoveUserOperation operation;
    ASSERT_TRUE(operation.ParseFromString(request.operation().value()));
    EXPECT_EQ(operation.email(), kUuid + "@example.net");
}

TEST(RequestsTest, EmptySettingsAreSentEmpty) {
    // A copy, so that only the flow and the encryption differ from the other tests' settings.
    Config empty = kConfig;
    empty.Flow.clear();
    empty.Encryption.clear();
    command::AlterInboundRequest request;
    BuildAddUser(kUuid, empty, request);
    command::AddUserOperation operation;
    ASSERT_TRUE(operation.ParseFromString(request.operation().value()));
    xray::proxy::vless::Account account;
    ASSERT_TRUE(account.ParseFromString(operation.user().account().value()));
    // An empty string reads the same whether it was sent or left out, so the bytes are compared as
    // well: 0x0a is field 1 with a length-delimited value, and 0x24 is 36, the length of the UUID.
    EXPECT_EQ(account.flow(), "");
    EXPECT_EQ(account.encryption(), "");
    // Only the id is on the wire: field 1, length, the UUID.
    EXPECT_EQ(operation.user().account().value(), "\x0a\x24" + kUuid);
}

// The email stands unchanged between the ">>>" separators; only the last part tells the two
// directions apart.
TEST(RequestsTest, CounterNames) {
    EXPECT_EQ(UplinkCounter("u@x"), "user>>>u@x>>>traffic>>>uplink");
    EXPECT_EQ(DownlinkCounter("u@x"), "user>>>u@x>>>traffic>>>downlink");
}

}  // namespace
}  // namespace skerro::delivery::vless
