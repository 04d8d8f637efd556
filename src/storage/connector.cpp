#include "storage/connector.h"

#include <thread>

#include "storage/command_writer.h"
#include "storage/retry.h"
#include "storage/secret_mask.h"
#include "storage/sentinel.h"

namespace skerro::storage {
namespace {

constexpr std::string_view kUnknownCommand = "ERR unknown command";
// Times the Sentinels are asked for the master before a new connection fails: enough to pass
// over a moment in which they still name a master that has just gone.
constexpr int kMasterLookups = 3;

}  // namespace

Endpoint EndpointFor(const std::string& address, std::string password) {
    Endpoint endpoint{.network = "tcp", .address = address, .password = std::move(password)};
    if (address.empty()) endpoint.address = "localhost:6379";
    if (address.starts_with('/')) endpoint.network = "unix";
    return endpoint;
}

Connector::Connector(std::shared_ptr<const Dialer> dialer, std::shared_ptr<Sentinels> sentinels,
                     std::string password)
    : dialer_(std::move(dialer)),
      endpoint_{.network = "tcp", .address = {}, .password = std::move(password)},
      sentinels_(std::move(sentinels)) {}

Result<Connection> Connector::Open() const {
    if (sentinels_ == nullptr) return openAt(endpoint_.address);
    return openMaster();
}

std::uint64_t Connector::MasterChanges() const {
    return sentinels_ == nullptr ? 0 : sentinels_->MasterChanges();
}

std::shared_ptr<void> Connector::OnMasterMove(std::function<void()> moved) const {
    return sentinels_ == nullptr ? nullptr : sentinels_->OnMove(std::move(moved));
}

Result<Connection> Connector::openMaster() const {
    Error last;
    for (int lookup = 1; lookup <= kMasterLookups; ++lookup) {
        if (lookup > 1) std::this_thread::sleep_for(RetryBackoff(lookup - 1));
        Result<std::string> address = sentinels_->MasterAddress();
        if (!address) {
            if (address.error().code == ErrorCode::kRefused)
                return std::unexpected(address.error());
            last = std::move(address).error();
            continue;
        }
        Result<Connection> connection = openAt(*address);
        if (!connection) {
            // A password the master refuses stays refused; a server still loading does not.
            if (!IsRetryable(connection.error())) return connection;
            last = std::move(connection).error();
            continue;
        }
        Result<Reply> role = Call(*connection, {"ROLE"});
        if (!role) {
            last = std::move(role).error();
            continue;
        }
        // A user that may not ask the role cannot tell a master from a replica.
        if (role->type == ReplyType::kError) {
            return Fail("redis: ROLE refused by " + *address + ": " + role->text,
                        ErrorCode::kRefused);
        }
        const bool named = role->IsAggregate() && !role->elements.empty();
        const std::string what = named ? role->elements[0].text : role->text;
        if (what != "master") {
            sentinels_->Misnamed(*address);
            last = Error(*address + " is no master (role " + what + ")");
            continue;
        }
        sentinels_->Reached(*address);
        // Once the store is in use, a failover is looked for between connections too.
        sentinels_->Watch();
        return connection;
    }
    return Fail("redis: master \"" + sentinels_->Master() + "\" not reached: " + last.message,
                ErrorCode::kUnavailable);
}

Result<Connection> Connector::openAt(std::string_view address) const {
    SKERRO_ASSIGN_OR_RETURN(Socket socket, dialer_->Dial(endpoint_.network, address));
    Connection connection(std::move(socket));
    if (auto greeted = handshake(connection); !greeted) {
        Error error = std::move(greeted).error();
        error.message = WithoutSecret(std::move(error.message), endpoint_.password);
        return std::unexpected(std::move(error));
    }
    return connection;
}

Result<Reply> Call(Connection& connection, std::initializer_list<std::string_view> args) {
    std::string command;
    AppendCommand(command, args);
    std::size_t sent = 0;
    SKERRO_TRY(connection.Send(command, sent));
    return connection.Receive();
}

Status Connector::handshake(Connection& connection) const {
    const std::string& password = endpoint_.password;
    Result<Reply> hello = password.empty()
                              ? Call(connection, {"HELLO", "3"})
                              : Call(connection, {"HELLO", "3", "AUTH", "default", password});
    if (!hello) return std::unexpected(std::move(hello).error());
    if (hello->type != ReplyType::kError) return {};
    if (!hello->text.starts_with(kUnknownCommand)) {
        return Fail(std::move(hello->text), ErrorCode::kRefused, true);
    }
    // A server without HELLO speaks RESP2 and takes the password alone.
    if (password.empty()) return {};
    SKERRO_ASSIGN_OR_RETURN(Reply auth, Call(connection, {"AUTH", password}));
    if (auth.type == ReplyType::kError)
        return Fail(std::move(auth.text), ErrorCode::kRefused, true);
    return {};
}

}  // namespace skerro::storage
