#pragma once

#include <string>

namespace skerro::delivery::vless {

// Settings of the VLESS delivery and of its link to the proxy's management API.
struct Config {
    std::string Flow;        // flow of every account sent to the proxy
    std::string Inbound;     // tag of the inbound that receives the users
    std::string Endpoint;    // host:port of the management API
    std::string Identifier;  // domain part of every user e-mail
    std::string Encryption;  // encryption of every account
    std::string Counters{};  // how the traffic counters are read: "reset" or "cumulative"
    std::string Node{};      // the name of this node's counter values in the store (cumulative)
    // Cumulative counters: how long each proxy call of a cycle may take, a duration text.
    std::string Timeout{};
};

}  // namespace skerro::delivery::vless
