/*
 * Turns a user's uuid and the config into the names and protobuf messages that the proxy's
 * management calls take. Both builders fill the innermost message first and wrap it outwards. Both
 * take the e-mail from UserEmail, so a removal names the user an earlier add created only while
 * Identifier is unchanged.
 */
#include "delivery/vless/proxy/requests.h"

#include "xray/app/proxyman/command/command.pb.h"
#include "xray/common/protocol/user.pb.h"
#include "xray/common/serial/typed_message.pb.h"
#include "xray/proxy/vless/account.pb.h"

namespace skerro::delivery::vless {
namespace {

namespace command = xray::app::proxyman::command;

// Wraps `message` as the proxy expects: its full name (no leading dot, no URL prefix) and its
// wire encoding.
void wrap(const google::protobuf::Message& message, xray::common::serial::TypedMessage& typed) {
    typed.set_type(message.GetDescriptor()->full_name());
    message.SerializeToString(typed.mutable_value());
}

}  // namespace

std::string UserEmail(std::string_view uuid, const Config& config) {
    std::string email(uuid);
    email += '@';
    email += config.Identifier;
    return email;
}

std::string UplinkCounter(std::string_view email) {
    // Takes the full e-mail, not the bare uuid: "u1@n1" gives "user>>>u1@n1>>>traffic>>>uplink".
    return "user>>>" + std::string(email) + ">>>traffic>>>uplink";
}

std::string DownlinkCounter(std::string_view email) {
    return "user>>>" + std::string(email) + ">>>traffic>>>downlink";
}

void BuildAddUser(std::string_view uuid, const Config& config,
                  command::AlterInboundRequest& request) {
    xray::proxy::vless::Account account;
    account.set_id(std::string(uuid));
    account.set_flow(config.Flow);
    account.set_encryption(config.Encryption);

    command::AddUserOperation operation;
    xray::common::protocol::User* user = operation.mutable_user();
    user->set_email(UserEmail(uuid, config));
    // wrap stores the account's bytes, so a field set on `account` after this would not reach the
    // request.
    wrap(account, *user->mutable_account());

    request.set_tag(config.Inbound);
    wrap(operation, *request.mutable_operation());
}

void BuildRemoveUser(std::string_view uuid, const Config& config,
                     command::AlterInboundRequest& request) {
    command::RemoveUserOperation operation;
    // The e-mail alone picks the user, so a changed flow or encryption does not affect the
    // removal.
    operation.set_email(UserEmail(uuid, config));

    request.set_tag(config.Inbound);
    wrap(operation, *request.mutable_operation());
}

}  // namespace skerro::delivery::vless
