// The event listener racing the accounting loop on the same users, against a real
// redis-server: each user ends as its last event left it, in the active set and in the proxy's
// inbound alike, and every byte read from the proxy is charged exactly once. Run under
// ThreadSanitizer too.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "delivery/vless/event.h"
#include "delivery/vless/manager.h"
#include "delivery/vless/requests.h"
#include "repository/repository.h"
#include "storage/redis.h"
#include "tests/delivery/fake_proxy_api.h"
#include "tests/storage/captured_log.h"
#include "tests/support/redis_server.h"
#include "xray/app/proxyman/command/command.pb.h"

namespace skerro::delivery::vless {
namespace {

constexpr int kUsers = 4;
constexpr std::int64_t kMebibyte = 1'048'576;

std::string keyOf(int user) {
    char key[33];
    std::snprintf(key, sizeof(key), "%032x", user);
    return key;
}

TEST(ManagerRaceTest, LastEventWinsAndEveryByteIsChargedOnce) {
    testing::RedisServer redis;
    testing::CapturedLog log("fatal", false);  // refused adds are expected: no lines needed
    auto client =
        storage::NewRedis({.Endpoint = redis.Address(), .Password = "", .Proxy = ""}, log.Logger());
    auto repo = std::make_shared<repository::Repository>(repository::NewRepository(client));
    auto config = std::make_shared<Config>(Config{.Flow = "",
                                                  .Inbound = "vless-inbound",
                                                  .Endpoint = "",
                                                  .Identifier = "nuvlat",
                                                  .Encryption = "none"});
    auto proxyOwned = std::make_unique<FakeProxyApi>(std::chrono::microseconds(200));
    FakeProxyApi& proxy = *proxyOwned;
    auto manager = std::make_shared<Manager>(config, log.Logger(), repo, std::chrono::hours(1),
                                             std::move(proxyOwned));
    Event event(log.Logger(), manager);
    for (int user = 0; user < kUsers; ++user) {
        redis.Cli({"HSET", "proxy_daily_quota_left", keyOf(user), "1000000"});
    }

    std::atomic<bool> done = false;
    std::atomic<std::int64_t> added = 0;
    std::jthread accounting([&] {
        while (!done) manager->RunCycle();
    });
    std::jthread traffic([&] {
        std::mt19937 random(2);
        while (!done) {
            const int user = static_cast<int>(random() % kUsers);
            proxy.AddTraffic(UserEmail(*repo->VLess->GetUUIDByKey(keyOf(user)), *config),
                             kMebibyte);
            added += 2 * kMebibyte;
        }
    });
    std::vector<bool> lastUp(kUsers, false);  // what the last event asked for each user
    {
        std::mt19937 random(1);
        for (int i = 0; i < 1000; ++i) {
            const int user = static_cast<int>(random() % kUsers);
            lastUp[user] = random() % 2 == 0;
            event.Handle((lastUp[user] ? "vless_up_" : "vless_down_") + keyOf(user));
        }
        done = true;
    }
    accounting.join();
    traffic.join();
    manager->RunCycle();  // whatever the last cycle left carried over

    double charged = 0;
    for (int user = 0; user < kUsers; ++user) {
        SCOPED_TRACE(user);
        const std::string uuid = *repo->VLess->GetUUIDByKey(keyOf(user));
        // The last event wins: no cycle brings back a user removed after it took its copy.
        EXPECT_EQ(repo->VLess->HasUser(uuid), lastUp[user]);
        EXPECT_EQ(proxy.HasUser(UserEmail(uuid, *config)), lastUp[user]);
        const std::string total = redis.Cli({"HGET", "proxy_quota_left", keyOf(user)});
        if (!total.empty()) charged -= std::stod(total);
    }
    EXPECT_EQ(charged * kMebibyte, static_cast<double>(added - proxy.UnreadBytes()));
}

TEST(ManagerRaceTest, UserRemovedAfterTheCycleTookItsCopyIsNotAddedBack) {
    testing::RedisServer redis;
    testing::CapturedLog log("fatal", false);
    auto client =
        storage::NewRedis({.Endpoint = redis.Address(), .Password = "", .Proxy = ""}, log.Logger());
    auto repo = std::make_shared<repository::Repository>(repository::NewRepository(client));
    auto config = std::make_shared<Config>(Config{.Flow = "",
                                                  .Inbound = "vless-inbound",
                                                  .Endpoint = "",
                                                  .Identifier = "nuvlat",
                                                  .Encryption = "none"});
    auto proxyOwned = std::make_unique<FakeProxyApi>();
    FakeProxyApi& proxy = *proxyOwned;
    auto manager = std::make_shared<Manager>(config, log.Logger(), repo, std::chrono::hours(1),
                                             std::move(proxyOwned));
    for (int user = 0; user < 8; ++user) {
        ASSERT_TRUE(manager->AddUser(*repo->VLess->GetUUIDByKey(keyOf(user))).has_value());
    }
    // The cycle visits the users in the order of its copy: the first one it re-adds is the
    // moment to remove the last one, as an event would.
    const std::vector<std::string> order = repo->VLess->GetUsers();
    const std::string first = UserEmail(order.front(), *config);
    const std::string& last = order.back();
    bool removed = false;
    proxy.beforeAlter = [&](const xray::app::proxyman::command::AlterInboundRequest& request) {
        if (removed || request.operation().type() != "xray.app.proxyman.command.AddUserOperation") {
            return;
        }
        xray::app::proxyman::command::AddUserOperation add;
        add.ParseFromString(request.operation().value());
        if (add.user().email() != first) return;
        removed = true;
        std::jthread([&] { ASSERT_TRUE(manager->RemoveUser(last).has_value()); }).join();
    };

    manager->RunCycle();
    ASSERT_TRUE(removed);
    EXPECT_FALSE(repo->VLess->HasUser(last));
    EXPECT_FALSE(proxy.HasUser(UserEmail(last, *config)));
    EXPECT_TRUE(proxy.HasUser(first));
}

}  // namespace
}  // namespace skerro::delivery::vless
