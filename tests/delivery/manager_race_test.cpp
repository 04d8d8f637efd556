// The event listener racing the accounting loop on the same users, against a real
// redis-server: each user ends as its last event left it, in the active set and in the proxy's
// inbound alike, and every byte read from the proxy is charged exactly once. Run under
// ThreadSanitizer too.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <thread>

#include "delivery/vless/event.h"
#include "delivery/vless/proxy/requests.h"
#include "tests/storage/captured_log.h"
#include "tests/support/delivery_rig.h"
#include "tests/support/users.h"
#include "xray/app/proxyman/command/command.pb.h"

namespace skerro::delivery::vless {
namespace {

using testing::kMebibyte;
using testing::UserKey;
using testing::UserUUID;

constexpr int kUsers = 4;

// A Manager over a real redis-server and the in-memory proxy API. Refused adds are expected
// here, so no log lines are kept.
class ManagerRaceTest : public ::testing::Test {
protected:
    void start(std::chrono::microseconds latency) {
        rig_.emplace(log_.Logger(), testing::DeliveryRig::Options{.latency = latency});
    }

    std::string emailOf(const std::string& uuid) const { return UserEmail(uuid, rig_->Config()); }

    testing::CapturedLog log_{"fatal"};
    std::optional<testing::DeliveryRig> rig_;
};

TEST_F(ManagerRaceTest, LastEventWinsAndEveryByteIsChargedOnce) {
    start(std::chrono::microseconds(200));
    Event event(log_.Logger(), rig_->Manager(), nullptr);
    for (int user = 0; user < kUsers; ++user) {
        rig_->Redis().Cli({"HSET", "proxy_daily_quota_left", UserKey(user), "1000000"});
    }

    std::atomic<bool> done = false;
    std::atomic<std::int64_t> added = 0;
    std::jthread accounting([&] {
        while (!done) rig_->Manager()->RunCycle();
    });
    std::jthread traffic([&] {
        std::mt19937 random(2);
        while (!done) {
            const int user = static_cast<int>(random() % kUsers);
            rig_->Fake().AddTraffic(emailOf(UserUUID(user)), kMebibyte);
            added += 2 * kMebibyte;
        }
    });
    std::vector<bool> lastUp(kUsers, false);  // what the last event asked for each user
    {
        std::mt19937 random(1);
        for (int i = 0; i < 1000; ++i) {
            const int user = static_cast<int>(random() % kUsers);
            lastUp[user] = random() % 2 == 0;
            event.Handle((lastUp[user] ? "vless_up_" : "vless_down_") + UserKey(user));
        }
        event.WaitHandled();
        done = true;
    }
    accounting.join();
    traffic.join();
    rig_->Manager()->RunCycle();  // whatever the last cycle left carried over

    double charged = 0;
    for (int user = 0; user < kUsers; ++user) {
        SCOPED_TRACE(user);
        const std::string uuid = UserUUID(user);
        // The last event wins: no cycle brings back a user removed after it took its copy.
        EXPECT_EQ(rig_->Repo()->VLess->HasUser(uuid), lastUp[user]);
        EXPECT_EQ(rig_->Fake().HasUser(emailOf(uuid)), lastUp[user]);
        const std::string total = rig_->Redis().Cli({"HGET", "proxy_quota_left", UserKey(user)});
        if (!total.empty()) charged -= std::stod(total);
    }
    EXPECT_EQ(charged * kMebibyte, static_cast<double>(added - rig_->Fake().UnreadBytes()));
}

TEST_F(ManagerRaceTest, UserRemovedAfterTheCycleTookItsCopyIsNotAddedBack) {
    start(std::chrono::microseconds(0));
    for (int user = 0; user < 8; ++user) {
        ASSERT_TRUE(rig_->Manager()->AddUser(UserUUID(user)).has_value());
    }
    // The cycle visits the users in the order of its copy: the first one it re-adds is the
    // moment to remove the last one, as an event would.
    const repository::TextSnapshot order = rig_->Repo()->VLess->GetUsers();
    const std::string first = emailOf(std::string(order[0]));
    const std::string last(order[order.size() - 1]);
    bool removed = false;
    rig_->Fake()
        .beforeAlter = [&](const xray::app::proxyman::command::AlterInboundRequest& request) {
        if (removed || request.operation().type() != "xray.app.proxyman.command.AddUserOperation") {
            return;
        }
        xray::app::proxyman::command::AddUserOperation add;
        add.ParseFromString(request.operation().value());
        if (add.user().email() != first) return;
        removed = true;
        std::jthread([&] { ASSERT_TRUE(rig_->Manager()->RemoveUser(last).has_value()); }).join();
    };

    rig_->Manager()->RunCycle();
    ASSERT_TRUE(removed);
    EXPECT_FALSE(rig_->Repo()->VLess->HasUser(last));
    EXPECT_FALSE(rig_->Fake().HasUser(emailOf(last)));
    EXPECT_TRUE(rig_->Fake().HasUser(first));
}

}  // namespace
}  // namespace skerro::delivery::vless
