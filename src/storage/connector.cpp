/*
 * Opens connections to the server and greets them before they are handed out. With a fixed
 * endpoint, Open calls openAt itself; with Sentinels, they choose the address and call back into
 * openAt. There the socket is dialled, listed and greeted, and checkSettingsOnce then runs on the
 * ready connection. The list is shared with the move callback, which ends the sockets dialled at
 * another address than the new one.
 */
#include "storage/connector.h"

#include "storage/command_writer.h"
#include "storage/secret_mask.h"
#include "storage/sentinel.h"
#include "storage/store_settings.h"

namespace skerro::storage {
namespace {

constexpr std::string_view kUnknownCommand = "ERR unknown command";

Status handshake(Connection& connection, const std::string& password) {
    Result<Reply> hello = password.empty()
                              ? Call(connection, {"HELLO", "3"})
                              : Call(connection, {"HELLO", "3", "AUTH", "default", password});
    // An error result means that the exchange itself failed; a refusal by the server arrives as a
    // reply of type kError and is told apart below.
    if (!hello) return std::unexpected(std::move(hello).error());
    if (hello->type != ReplyType::kError) return {};
    // Compared by prefix, as Redis goes on to name the command it did not know. Another error,
    // such as a wrong password, ends the greeting instead of falling back to AUTH.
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

// The handshake, with the password kept out of any error.
Status greet(Connection& connection, const std::string& password) {
    Status greeted = handshake(connection, password);
    if (greeted) return greeted;
    Error error = std::move(greeted).error();
    error.message = WithoutSecret(std::move(error.message), password);
    return std::unexpected(std::move(error));
}

}  // namespace

Endpoint EndpointFor(const std::string& address, std::string password) {
    Endpoint endpoint{.network = "tcp", .address = address, .password = std::move(password)};
    if (address.empty()) endpoint.address = "localhost:6379";
    if (address.starts_with('/')) endpoint.network = "unix";
    return endpoint;
}

Connector::Connector(std::shared_ptr<const Dialer> dialer, Endpoint endpoint, Checks checks)
    : dialer_(std::move(dialer)), endpoint_(std::move(endpoint)), checks_(std::move(checks)) {}

Connector::Connector(std::shared_ptr<const Dialer> dialer, std::shared_ptr<Sentinels> sentinels,
                     std::string password, Checks checks)
    : dialer_(std::move(dialer)),
      endpoint_{.network = "tcp", .address = {}, .password = std::move(password)},
      checks_(std::move(checks)),
      sentinels_(std::move(sentinels)) {
    // The callback holds the shared list and not `this`, so it needs nothing of the connector's
    // own members when it runs.
    moves_ = sentinels_->OnMove([open = open_](const std::string& to) { open->EndAllBut(to); });
}

Result<Connection> Connector::Open() const {
    if (sentinels_ != nullptr) return openMaster();
    SKERRO_ASSIGN_OR_RETURN(Connection connection, openAt(endpoint_.address));
    // Gives no status back: the connection is handed out whatever the check found.
    checkSettingsOnce(connection, endpoint_.address);
    return connection;
}

std::uint64_t Connector::MasterChanges() const {
    return sentinels_ == nullptr ? 0 : sentinels_->MasterChanges();
}

std::shared_ptr<void> Connector::OnMasterMove(std::function<void()> moved) const {
    if (sentinels_ == nullptr) return nullptr;
    return sentinels_->OnMove([moved = std::move(moved)](const std::string&) { moved(); });
}

Result<Connection> Connector::openMaster() const {
    SKERRO_ASSIGN_OR_RETURN(Sentinels::MasterConnection master,
                            sentinels_->OpenMaster([this](std::string_view address) {
                                return openAt(address);
                            }));
    checkSettingsOnce(master.connection, master.address);
    // The move must be spelled out: a member of a local is not moved implicitly, and a Connection
    // cannot be copied.
    return std::move(master.connection);
}

Result<Connection> Connector::openAt(std::string_view address) const {
    SKERRO_ASSIGN_OR_RETURN(Socket socket, dialer_->Dial(endpoint_.network, address));
    Connection connection(std::move(socket));
    // Listed before the greeting, which a master that stopped would hold for ever.
    connection.ListIn(*open_, std::string(address));
    // On failure `connection` goes here, which first takes it off the list and then closes its
    // socket.
    SKERRO_TRY(greet(connection, endpoint_.password));
    return connection;
}

Result<Connection> OpenGreeted(const Dialer& dialer, const Endpoint& endpoint) {
    SKERRO_ASSIGN_OR_RETURN(Socket socket, dialer.Dial(endpoint.network, endpoint.address));
    Connection connection(std::move(socket));
    // Without ListIn the connection has no entry, so a failure here keeps its own error and never
    // becomes the master-moved one.
    SKERRO_TRY(greet(connection, endpoint.password));
    return connection;
}

void Connector::checkSettingsOnce(Connection& connection, const std::string& address) const {
    if (!checks_.settings) return;
    {
        std::lock_guard guard(checkedLock_);
        if (checked_ == address) return;
        // Claimed before the check, so that another thread opening to the same address meanwhile
        // skips it, and the lock is not held while the server answers. Just the last address is
        // kept: opening to A, A, B, A checks at the first, third and fourth.
        checked_ = address;
    }
    Status checked = CheckStoreSettings(connection, address, checks_.stake, *checks_.log);
    if (checked) return;
    std::lock_guard guard(checkedLock_);
    if (checked.error().code != ErrorCode::kRefused) {
        checked_.clear();  // the connection broke: the next one checks again
        return;
    }
    // A refusal leaves the address claimed, so that server is not asked again by the next
    // connection. The flag is never reset, so one connector logs this once, even if a later master
    // refuses too.
    if (std::exchange(settingsRefused_, true)) return;
    const logger::Field fields[] = {logger::Text("address", address), logger::Err(checked.error())};
    checks_.log->Log(
        logger::LogLevel::kWarn,
        "store settings not checked: INFO refused (eviction policy and append-only file)", fields);
}

Result<Reply> Call(Connection& connection, std::initializer_list<std::string_view> args) {
    std::string command;
    AppendCommand(command, args);
    std::size_t sent = 0;
    // The count of bytes sent is dropped here; a caller that needs it after a failure has to use
    // Send itself.
    SKERRO_TRY(connection.Send(command, sent));
    return connection.Receive();
}

}  // namespace skerro::storage
