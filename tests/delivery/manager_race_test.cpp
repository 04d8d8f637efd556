// The event listener racing the accounting loop on the same users, against a real
// redis-server: each user ends as its last event left it, in the active set and in the proxy's
// inbound alike, and every byte read from the proxy is charged exactly once. Run under
// ThreadSanitizer too.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "delivery/vless/event.h"
#include "delivery/vless/manager.h"
#include "delivery/vless/proxy/requests.h"
#include "repository/repository.h"
#include "storage/redis.h"
#include "tests/delivery/fake_proxy_api.h"
#include "tests/delivery/test_users.h"
#include "tests/storage/captured_log.h"
#include "tests/support/redis_server.h"
#include "xray/app/proxyman/command/command.pb.h"

namespace skerro::delivery::vless {
namespace {

constexpr int kUsers = 4;

// A Manager over a real redis-server and the in-memory proxy API. Refused adds are expected
// here, so no log lines are kept.
class ManagerRaceTest : public ::testing::Test {
protected:
    void start(std::chrono::microseconds latency) {
        auto client =
            storage::NewRedis(
                {.Endpoint = redis_.Address(), .Password = "", .Proxy = "", .Journal = ""},
                log_.Logger())
                .value();
        repo_ = std::make_shared<repository::Repository>(repository::NewRepository(client));
        auto proxy = std::make_unique<FakeProxyApi>(latency);
        proxy_ = proxy.get();
        manager_ = std::make_shared<Manager>(config_, log_.Logger(), repo_, std::chrono::hours(1),
                                             std::move(proxy));
    }

    std::string uuidOf(int user) const { return *repo_->VLess->GetUUIDByKey(KeyOf(user)); }
    std::string emailOf(const std::string& uuid) const { return UserEmail(uuid, *config_); }

    testing::RedisServer redis_;
    testing::CapturedLog log_{"fatal"};
    std::shared_ptr<const Config> config_ = TestConfig();
    std::shared_ptr<repository::Repository> repo_;
    FakeProxyApi* proxy_ = nullptr;  // owned by the manager
    std::shared_ptr<Manager> manager_;
};

TEST_F(ManagerRaceTest, LastEventWinsAndEveryByteIsChargedOnce) {
    start(std::chrono::microseconds(200));
    Event event(log_.Logger(), manager_, repo_->VLess, nullptr);
    for (int user = 0; user < kUsers; ++user) {
        redis_.Cli({"HSET", "proxy_daily_quota_left", KeyOf(user), "1000000"});
    }

    std::atomic<bool> done = false;
    std::atomic<std::int64_t> added = 0;
    std::jthread accounting([&] {
        while (!done) manager_->RunCycle();
    });
    std::jthread traffic([&] {
        std::mt19937 random(2);
        while (!done) {
            const int user = static_cast<int>(random() % kUsers);
            proxy_->AddTraffic(emailOf(uuidOf(user)), kMebibyte);
            added += 2 * kMebibyte;
        }
    });
    std::vector<bool> lastUp(kUsers, false);  // what the last event asked for each user
    {
        std::mt19937 random(1);
        for (int i = 0; i < 1000; ++i) {
            const int user = static_cast<int>(random() % kUsers);
            lastUp[user] = random() % 2 == 0;
            event.Handle((lastUp[user] ? "vless_up_" : "vless_down_") + KeyOf(user));
        }
        event.WaitHandled();
        done = true;
    }
    accounting.join();
    traffic.join();
    manager_->RunCycle();  // whatever the last cycle left carried over

    double charged = 0;
    for (int user = 0; user < kUsers; ++user) {
        SCOPED_TRACE(user);
        const std::string uuid = uuidOf(user);
        // The last event wins: no cycle brings back a user removed after it took its copy.
        EXPECT_EQ(repo_->VLess->HasUser(uuid), lastUp[user]);
        EXPECT_EQ(proxy_->HasUser(emailOf(uuid)), lastUp[user]);
        const std::string total = redis_.Cli({"HGET", "proxy_quota_left", KeyOf(user)});
        if (!total.empty()) charged -= std::stod(total);
    }
    EXPECT_EQ(charged * kMebibyte, static_cast<double>(added - proxy_->UnreadBytes()));
}

TEST_F(ManagerRaceTest, UserRemovedAfterTheCycleTookItsCopyIsNotAddedBack) {
    start(std::chrono::microseconds(0));
    for (int user = 0; user < 8; ++user) {
        ASSERT_TRUE(manager_->AddUser(uuidOf(user)).has_value());
    }
    // The cycle visits the users in the order of its copy: the first one it re-adds is the
    // moment to remove the last one, as an event would.
    const repository::TextSnapshot order = repo_->VLess->GetUsers();
    const std::string first = emailOf(std::string(order[0]));
    const std::string last(order[order.size() - 1]);
    bool removed = false;
    proxy_->beforeAlter = [&](const xray::app::proxyman::command::AlterInboundRequest& request) {
        if (removed || request.operation().type() != "xray.app.proxyman.command.AddUserOperation") {
            return;
        }
        xray::app::proxyman::command::AddUserOperation add;
        add.ParseFromString(request.operation().value());
        if (add.user().email() != first) return;
        removed = true;
        std::jthread([&] { ASSERT_TRUE(manager_->RemoveUser(last).has_value()); }).join();
    };

    manager_->RunCycle();
    ASSERT_TRUE(removed);
    EXPECT_FALSE(repo_->VLess->HasUser(last));
    EXPECT_FALSE(proxy_->HasUser(emailOf(last)));
    EXPECT_TRUE(proxy_->HasUser(first));
}

}  // namespace
}  // namespace skerro::delivery::vless
