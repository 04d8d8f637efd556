#include "storage/connector.h"

#include "storage/command_writer.h"
#include "storage/secret_mask.h"

namespace skerro::storage {
namespace {

constexpr std::string_view kUnknownCommand = "ERR unknown command";
}  // namespace

Endpoint EndpointFor(const std::string& address, std::string password) {
    Endpoint endpoint{.network = "tcp", .address = address, .password = std::move(password)};
    if (address.empty()) endpoint.address = "localhost:6379";
    if (address.starts_with('/')) endpoint.network = "unix";
    return endpoint;
}

Result<Connection> Connector::Open() const {
    SKERRO_ASSIGN_OR_RETURN(Socket socket, dialer_->Dial(endpoint_.network, endpoint_.address));
    Connection connection(std::move(socket));
    if (auto greeted = handshake(connection); !greeted) {
        Error error = std::move(greeted).error();
        error.message = WithoutSecret(std::move(error.message), endpoint_.password);
        return std::unexpected(std::move(error));
    }
    return connection;
}

Result<Reply> Connector::call(Connection& connection,
                              std::initializer_list<std::string_view> args) const {
    std::string command;
    AppendCommand(command, args);
    std::size_t sent = 0;
    SKERRO_TRY(connection.Send(command, sent));
    return connection.Receive();
}

Status Connector::handshake(Connection& connection) const {
    const std::string& password = endpoint_.password;
    Result<Reply> hello = password.empty()
                              ? call(connection, {"HELLO", "3"})
                              : call(connection, {"HELLO", "3", "AUTH", "default", password});
    if (!hello) return std::unexpected(std::move(hello).error());
    if (hello->type != ReplyType::kError) return {};
    if (!hello->text.starts_with(kUnknownCommand)) {
        return Fail(std::move(hello->text), ErrorCode::kRefused, true);
    }
    // A server without HELLO speaks RESP2 and takes the password alone.
    if (password.empty()) return {};
    SKERRO_ASSIGN_OR_RETURN(Reply auth, call(connection, {"AUTH", password}));
    if (auth.type == ReplyType::kError)
        return Fail(std::move(auth.text), ErrorCode::kRefused, true);
    return {};
}

}  // namespace skerro::storage
