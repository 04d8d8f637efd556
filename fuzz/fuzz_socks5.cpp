// The SOCKS5 codec: any proxy answer is judged without crashing and consistently however much of
// it has arrived, and every CONNECT request it builds reads back to the target it was built for.
//
// Input: the first byte picks the part under test; the rest is the proxy's bytes, or a host name
// with a two-byte port in front.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/socks5_codec.h"

namespace {

namespace socks5 = skerro::storage::socks5;

void checkReply(std::string_view reply) {
    auto full = socks5::ConnectReplyLength(reply);
    for (std::size_t known = 0; known <= reply.size(); ++known) {
        auto partial = socks5::ConnectReplyLength(reply.substr(0, known));
        if (!partial) {
            // An error seen early stays an error once more bytes are known.
            if (full) std::abort();
            continue;
        }
        if (*partial < socks5::kReplyPrefixLength) std::abort();
        // Once the length is known it does not change.
        if (known >= socks5::kReplyPrefixLength && full && *partial != *full) std::abort();
    }
}

void checkRequest(std::string_view input) {
    if (input.size() < 2) return;
    const auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(input[0]) << 8) |
                                                 static_cast<unsigned char>(input[1]));
    const std::string_view host = input.substr(2);
    auto request = socks5::BuildConnectRequest(host, port);
    if (!request) return;
    const std::string& bytes = *request;
    if (bytes.size() < 7 || bytes.substr(0, 3) != std::string_view("\x05\x01\x00", 3)) {
        std::abort();
    }
    const auto type = static_cast<unsigned char>(bytes[3]);
    std::string_view address = std::string_view(bytes).substr(4, bytes.size() - 6);
    if (type == 1) {
        unsigned char parsed[4];
        if (address.size() != 4 || inet_pton(AF_INET, std::string(host).c_str(), parsed) != 1 ||
            std::string_view(reinterpret_cast<char*>(parsed), 4) != address) {
            std::abort();
        }
    } else if (type == 4) {
        unsigned char parsed[16];
        if (address.size() != 16 || inet_pton(AF_INET6, std::string(host).c_str(), parsed) != 1 ||
            std::string_view(reinterpret_cast<char*>(parsed), 16) != address) {
            std::abort();
        }
    } else if (type == 3) {
        const auto length = static_cast<unsigned char>(address[0]);
        if (length != address.size() - 1 || address.substr(1) != host) std::abort();
    } else {
        std::abort();
    }
    const auto sentPort =
        static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[bytes.size() - 2]) << 8) |
                                   static_cast<unsigned char>(bytes.back()));
    if (sentPort != port) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            (void)socks5::CheckMethodChoice(input);
            break;
        case 1:
            checkReply(input);
            break;
        default:
            checkRequest(input);
    }
    return 0;
}
