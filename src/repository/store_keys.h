#pragma once

#include <string_view>

// Where the store keeps the users, their quotas and the events. The names are fixed.
namespace skerro::repository::keys {

inline constexpr std::string_view kVLessUsers = "vless_users";    // set of user keys
inline constexpr std::string_view kTrojanUsers = "trojan_users";  // hash: Trojan hash -> key
inline constexpr std::string_view kWireguardUsers = "wg_users";   // hash: public key -> key
inline constexpr std::string_view kDailyQuota = "proxy_daily_quota_left";  // hash: key -> quota
inline constexpr std::string_view kTotalQuota = "proxy_quota_left";        // hash: key -> quota
inline constexpr std::string_view kEventChannel = "proxy_events";

}  // namespace skerro::repository::keys
