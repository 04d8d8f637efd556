/*
 * The name to verify is settled before the inner dialer is called, so an address that cannot be
 * split fails without opening a connection.
 */
#include "storage/tls_dialer.h"

#include "common/host_port.h"

namespace skerro::storage {

Result<Socket> TlsDialer::Dial(std::string_view network, std::string_view address) const {
    auto fail = [&](std::string_view reason) {
        return Fail("dial " + std::string(network) + " " + std::string(address) + ": " +
                        std::string(reason),
                    ErrorCode::kUnavailable);
    };
    // Redis serves TLS on its TCP port only.
    if (network != "tcp") return fail("tls: network not supported");
    std::string name = name_;
    if (name.empty()) {
        auto target = SplitHostPort(address);
        if (!target) return fail(target.error().message);
        // A configured name wins and leaves the address unsplit; an address that splits into an
        // empty host is verified as "localhost".
        name = target->host.empty() ? "localhost" : target->host;
    }
    SKERRO_ASSIGN_OR_RETURN(Socket socket, inner_->Dial(network, address));
    auto session = context_->Connect(socket.Fd(), name);
    if (!session) {
        return Fail("tls handshake with " + std::string(address) + " as " + name + ": " +
                        session.error().message,
                    ErrorCode::kUnavailable);
    }
    // The session does not own the descriptor, so it moves into the socket that does.
    socket.Secure(std::move(*session));
    return socket;
}

}  // namespace skerro::storage
