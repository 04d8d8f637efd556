/*
 * Carries out the proxy's AlterInbound call, which adds a user to an inbound or removes one. The
 * request arrives as raw bytes and is unpacked in layers: the request itself, the operation inside
 * it, and for an add the account inside the user, each inner layer chosen by the type name it
 * carries. State then makes the change. Failures travel back as a Refusal and become a gRPC status
 * only at the end, so a refused call is recorded and logged just as a successful one is.
 */
#include "tools/xray-standin/handler_service.h"

#include "tools/xray-standin/service_support.h"
#include "xray/common/protocol/user.pb.h"
#include "xray/common/serial/typed_message.pb.h"
#include "xray/proxy/vless/account.pb.h"

namespace skerro::standin {
namespace {

namespace proxyman = xray::app::proxyman::command;

// The result converts to an Answer of whatever type the caller returns, so one helper serves both
// decode and alter.
std::unexpected<Refusal> invalid(std::string message) {
    return std::unexpected(Refusal{Code::kInvalidArgument, std::move(message)});
}

// Takes the name from the generated descriptor, for example "xray.proxy.vless.Account", so it
// follows the proto definition. The descriptor lives as long as the program, which keeps the
// reference valid.
template <typename Message>
const std::string& typeName() {
    return Message::descriptor()->full_name();
}

// Decodes the value of a typed message whose type name has been checked.
template <typename Message>
Answer<Message> decode(const xray::common::serial::TypedMessage& typed) {
    Message message;
    // An empty value still parses, giving a message with default fields; only malformed bytes are
    // refused here.
    if (!message.ParseFromString(typed.value())) return invalid("cannot decode " + typed.type());
    return message;
}

}  // namespace

grpc::ServerUnaryReactor* HandlerService::AlterInbound(grpc::CallbackServerContext* context,
                                                       const grpc::ByteBuffer* request,
                                                       grpc::ByteBuffer* response) {
    std::string bytes = BytesOf(*request);
    // alter extends this text as it learns more. If the request cannot be decoded at all, the log
    // line carries just the method name.
    std::string what = "AlterInbound";
    Answer<void> answer = alter(bytes, what);
    grpc::Status status = answer ? grpc::Status::OK : StatusOf(answer.error());
    // Recorded before the answer leaves, so that a caller that got it finds the call recorded.
    state_.Record(RecordedCall{std::string(kAlterInboundMethod), std::move(bytes),
                               status.error_code(), status.error_message()});
    LogOutcome(log_, what, answer);
    // The reply message has no content to report; on a refusal the buffer stays unset and the
    // status alone tells the caller why.
    if (answer) *response = BufferOf(proxyman::AlterInboundResponse());
    return Finish(context, status);
}

Answer<void> HandlerService::alter(const std::string& bytes, std::string& what) {
    proxyman::AlterInboundRequest request;
    if (!request.ParseFromString(bytes)) return invalid("cannot decode AlterInboundRequest");
    const std::string& tag = request.tag();
    const xray::common::serial::TypedMessage& operation = request.operation();

    if (operation.type() == typeName<proxyman::AddUserOperation>()) {
        Answer<proxyman::AddUserOperation> add = decode<proxyman::AddUserOperation>(operation);
        if (!add) return std::unexpected(add.error());
        const xray::common::protocol::User& user = add->user();
        // Added before the account is checked, so that a refusal below is still logged with its
        // tag and e-mail.
        what += " add tag=" + tag + " email=" + user.email();
        if (user.account().type() != typeName<xray::proxy::vless::Account>()) {
            return invalid("unknown account type \"" + user.account().type() + "\"");
        }
        Answer<xray::proxy::vless::Account> account =
            decode<xray::proxy::vless::Account>(user.account());
        if (!account) return std::unexpected(account.error());
        return state_.AddUser(tag, InboundUser{.email = user.email(),
                                               .level = user.level(),
                                               .id = account->id(),
                                               .flow = account->flow(),
                                               .encryption = account->encryption()});
    }
    if (operation.type() == typeName<proxyman::RemoveUserOperation>()) {
        Answer<proxyman::RemoveUserOperation> remove =
            decode<proxyman::RemoveUserOperation>(operation);
        if (!remove) return std::unexpected(remove.error());
        what += " remove tag=" + tag + " email=" + remove->email();
        return state_.RemoveUser(tag, remove->email());
    }
    // A request with no operation set ends up here too, as its type name is then empty.
    what += " tag=" + tag;
    return invalid("unknown operation type \"" + operation.type() + "\"");
}

}  // namespace skerro::standin
