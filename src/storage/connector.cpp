#include "storage/connector.h"

#include <thread>

#include "storage/command_writer.h"
#include "storage/retry.h"
#include "storage/secret_mask.h"
#include "storage/sentinel.h"
#include "storage/store_settings.h"

namespace skerro::storage {
namespace {

constexpr std::string_view kUnknownCommand = "ERR unknown command";
// Times the Sentinels are asked for the master before a new connection fails: enough to pass
// over a moment in which they still name a master that has just gone.
constexpr int kMasterLookups = 3;

Status handshake(Connection& connection, const std::string& password) {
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
    moves_ = sentinels_->OnMove([open = open_](const std::string& to) { open->EndAllBut(to); });
}

Result<Connection> Connector::Open() const {
    if (sentinels_ != nullptr) return openMaster();
    SKERRO_ASSIGN_OR_RETURN(Connection connection, openAt(endpoint_.address));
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
    Error last;
    for (int lookup = 1; lookup <= kMasterLookups; ++lookup) {
        if (lookup > 1) std::this_thread::sleep_for(RetryBackoff(lookup - 1));
        // A move counted from here on makes what the Sentinels are about to say stale.
        const std::uint64_t moves = sentinels_->MasterChanges();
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
            last = Error(*address + " is no master (role " + what + ")");
            continue;
        }
        if (!sentinels_->Reached(*address, moves)) {
            last = Error(*address + " is no longer the master the Sentinels name");
            continue;
        }
        // Once the store is in use, a failover is looked for between connections too.
        sentinels_->Watch();
        checkSettingsOnce(*connection, *address);
        return connection;
    }
    return Fail("redis: master \"" + sentinels_->Master() + "\" not reached: " + last.message,
                ErrorCode::kUnavailable);
}

Result<Connection> Connector::openAt(std::string_view address) const {
    SKERRO_ASSIGN_OR_RETURN(Socket socket, dialer_->Dial(endpoint_.network, address));
    Connection connection(std::move(socket));
    // Listed before the greeting, which a master that stopped would hold for ever.
    connection.ListIn(*open_, std::string(address));
    SKERRO_TRY(greet(connection, endpoint_.password));
    return connection;
}

Result<Connection> OpenGreeted(const Dialer& dialer, const Endpoint& endpoint) {
    SKERRO_ASSIGN_OR_RETURN(Socket socket, dialer.Dial(endpoint.network, endpoint.address));
    Connection connection(std::move(socket));
    SKERRO_TRY(greet(connection, endpoint.password));
    return connection;
}

void Connector::checkSettingsOnce(Connection& connection, const std::string& address) const {
    if (!checks_.settings) return;
    {
        std::lock_guard guard(checkedLock_);
        if (checked_ == address) return;
        checked_ = address;
    }
    Status checked = CheckStoreSettings(connection, address, checks_.stake, *checks_.log);
    if (checked) return;
    std::lock_guard guard(checkedLock_);
    if (checked.error().code != ErrorCode::kRefused) {
        checked_.clear();  // the connection broke: the next one checks again
        return;
    }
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
    SKERRO_TRY(connection.Send(command, sent));
    return connection.Receive();
}

}  // namespace skerro::storage
