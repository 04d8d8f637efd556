/*
 * Prepares users in Redis for the daemon tests and reads back single metric values over HTTP.
 */
#include "tests/e2e/proxy_restart_support.h"

#include <sstream>

#include "tests/e2e/daemon.h"
#include "tests/support/http.h"

namespace skerro::testing {

void StoreUsers(RedisServer& redis, int first, int last, const std::string& quota) {
    constexpr int kBatch = 1000;
    // Users 1 to 2500 go in as 1-1000, 1001-2000 and 2001-2500; with `first` above `last` nothing
    // is sent.
    for (int from = first; from <= last; from += kBatch) {
        std::vector<std::string> users = {"SADD", "vless_users"};
        std::vector<std::string> daily = {"HSET", "proxy_daily_quota_left"};
        std::vector<std::string> total = {"HSET", "proxy_quota_left"};
        for (int n = from; n <= std::min(last, from + kBatch - 1); ++n) {
            users.push_back(UserKey(n));
            daily.insert(daily.end(), {UserKey(n), quota});
            total.insert(total.end(), {UserKey(n), quota});
        }
        redis.Cli(users);
        // Without a quota the two hashes stay untouched, rather than getting empty values.
        if (quota.empty()) continue;
        redis.Cli(daily);
        redis.Cli(total);
    }
}

std::string Metric(const std::string& listen, const std::string& name) {
    std::istringstream lines(HttpGet("http://" + listen + "/metrics").body);
    for (std::string line; std::getline(lines, line);) {
        // The space keeps a longer name with the same start from matching.
        if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
    }
    return "";
}

}  // namespace skerro::testing
