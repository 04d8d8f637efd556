#pragma once

#include <string>
#include <string_view>

#include "delivery/vless/config.h"

namespace xray::app::proxyman::command {
class AlterInboundRequest;
}

namespace skerro::delivery::vless {

// The e-mail by which the proxy knows a user: "uuid@identifier", both parts as given.
std::string UserEmail(std::string_view uuid, const Config& config);

// The names of a user's traffic counters.
std::string UplinkCounter(std::string_view email);
std::string DownlinkCounter(std::string_view email);

// Fills `request` with the operation that adds the user to the configured inbound: a VLESS
// account of id, flow and encryption, level 0, each message typed by its full protobuf name.
void BuildAddUser(std::string_view uuid, const Config& config,
                  xray::app::proxyman::command::AlterInboundRequest& request);

// Fills `request` with the operation that removes the user from the configured inbound.
void BuildRemoveUser(std::string_view uuid, const Config& config,
                     xray::app::proxyman::command::AlterInboundRequest& request);

}  // namespace skerro::delivery::vless
