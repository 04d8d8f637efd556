/*
 * Opens a connection to a target by way of a SOCKS5 proxy. Dial validates the target and builds
 * the request, connect runs the exchange over a fresh socket, and the socket comes back positioned
 * at the first byte of the target's own stream. Errors from either half are wrapped with the
 * target and the proxy.
 */
#include "storage/socks5_dialer.h"

#include "storage/direct_dialer.h"
#include "common/host_port.h"
#include "storage/socks5_codec.h"

namespace skerro::storage {

Result<std::unique_ptr<Socks5Dialer>> Socks5Dialer::New(std::string proxy,
                                                        std::chrono::milliseconds wait) {
    // The split only validates here; the text itself is kept and given to DialTcp on each dial.
    auto split = SplitHostPort(proxy);
    if (!split) return Fail("socks5 proxy " + split.error().message, ErrorCode::kUnavailable);
    return std::unique_ptr<Socks5Dialer>(new Socks5Dialer(std::move(proxy), wait));
}

Result<Socket> Socks5Dialer::Dial(std::string_view network, std::string_view address) const {
    auto fail = [&](const Error& cause) {
        return std::unexpected(Error("dial " + std::string(network) + " " + std::string(address) +
                                         " through proxy " + proxy_ + ": " + cause.message,
                                     ErrorCode::kUnavailable));
    };
    // Everything about the target is checked before the proxy is contacted.
    if (network != "tcp") return fail(Error("socks5: network not supported by the proxy"));
    auto target = SplitHostPort(address);
    if (!target) return fail(target.error());
    auto request = socks5::BuildConnectRequest(target->host, target->port);
    if (!request) return fail(request.error());
    auto connected = connect(*request);
    if (!connected) return fail(connected.error());
    return connected;
}

Result<Socket> Socks5Dialer::connect(std::string_view request) const {
    // The socket is a local, so each early return below closes the connection to the proxy.
    SKERRO_ASSIGN_OR_RETURN(Socket socket, DialTcp(proxy_, wait_));
    std::size_t sent = 0;
    SKERRO_TRY(socket.WriteAll(socks5::kGreeting, sent));
    char choice[socks5::kChoiceLength];
    SKERRO_TRY(socket.ReadExact(choice));
    SKERRO_TRY(socks5::CheckMethodChoice(std::string_view(choice, sizeof(choice))));

    SKERRO_TRY(socket.WriteAll(request, sent));
    // Exactly the reply is read: whatever follows it belongs to the store.
    std::string reply(socks5::kReplyPrefixLength, '\0');
    SKERRO_TRY(socket.ReadExact(reply));
    SKERRO_ASSIGN_OR_RETURN(std::size_t length, socks5::ConnectReplyLength(reply));
    // The first five bytes stay and the rest is read behind them: an IPv4 reply of 10 leaves 5.
    // The shortest reply, with an empty name, is 7 bytes, so the resize never cuts into the
    // prefix.
    const std::size_t prefix = reply.size();
    reply.resize(length);
    SKERRO_TRY(socket.ReadExact(std::span<char>(reply).subspan(prefix)));
    return socket;
}

}  // namespace skerro::storage
