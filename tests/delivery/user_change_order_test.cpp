// Changes to users made from several places at once, against a real redis-server and the
// in-memory proxy API: a call to the proxy that never returns holds up only its own user, and a
// reconciliation with the store leaves alone every user that an event changed since it was
// asked for. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <set>

#include "delivery/vless/event.h"
#include "delivery/vless/proxy/requests.h"
#include "tests/storage/captured_log.h"
#include "tests/support/delivery_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/users.h"
#include "xray/app/proxyman/command/command.pb.h"

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;
using testing::kMebibyte;
using testing::UserKey;
using testing::UserUUID;
namespace command = xray::app::proxyman::command;

// A Manager over a real redis-server, reached through a relay, and the in-memory proxy API.
class UserChangeOrderTest : public ::testing::Test {
protected:
    UserChangeOrderTest() {
        // Before any call, as the fake asks.
        rig_.Fake().hangIf = [this](const command::AlterInboundRequest& request) {
            const auto& operation = request.operation();
            if (operation.type() == "xray.app.proxyman.command.AddUserOperation") {
                command::AddUserOperation add;
                add.ParseFromString(operation.value());
                return hungAdds_.contains(add.user().email());
            }
            command::RemoveUserOperation remove;
            remove.ParseFromString(operation.value());
            return hungRemovals_.contains(remove.email());
        };
    }
    // The listener waits for its calls as it ends, a failed test's too.
    ~UserChangeOrderTest() override { rig_.Fake().ReleaseHung(); }

    std::string emailOf(int user) const { return UserEmail(UserUUID(user), rig_.Config()); }
    // Whether the user is in the active set and in the proxy's inbound, checked to agree.
    bool active(int user) {
        const bool inSet = rig_.Repo()->VLess->HasUser(UserUUID(user));
        EXPECT_EQ(rig_.Fake().HasUser(emailOf(user)), inSet) << "user " << user;
        return inSet;
    }
    std::vector<std::string> lines(std::string_view message) const {
        return testing::WithMessage(log_.Lines(), message);
    }

    testing::CapturedLog log_{"info"};
    // E-mails whose add or removal never returns until released; changed only between calls.
    std::set<std::string> hungAdds_;
    std::set<std::string> hungRemovals_;
    testing::DeliveryRig rig_{log_.Logger(), {.relayed = true}};
    Manager& manager_ = *rig_.Manager();
    Event event_{log_.Logger(), rig_.Manager(), nullptr};
};

TEST_F(UserChangeOrderTest, CallThatHangsHoldsUpOnlyItsOwnUser) {
    for (int user = 0; user < 4; ++user) ASSERT_TRUE(manager_.AddUser(UserUUID(user)));
    hungAdds_ = {emailOf(0)};
    hungRemovals_ = {emailOf(2)};

    event_.Handle("vless_up_" + UserKey(0));  // hangs
    // More events for it than the listener has calls in flight wait behind it, and the listener
    // does not; the last one is a removal.
    for (int change = 0; change <= 2 * static_cast<int>(UserChanges::kProxyWindow); ++change) {
        event_.Handle((change % 2 == 0 ? "vless_down_" : "vless_up_") + UserKey(0));
    }
    event_.Handle("vless_down_" + UserKey(1));
    EXPECT_FALSE(active(1));

    // User 2's removal for a used-up quota hangs too: the cycle ends all the same, user 0 passed
    // over while its call is out.
    rig_.Redis().Cli({"HSET", "proxy_daily_quota_left", UserKey(2), "0.5"});
    rig_.Fake().AddTraffic(emailOf(2), kMebibyte);
    manager_.RunCycle();
    const auto skipped = lines(
        "user skipped in this cycle: an earlier call to the proxy has "
        "not returned");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find(UserUUID(0)), std::string::npos);
    EXPECT_FALSE(rig_.Repo()->VLess->HasUser(UserUUID(2)));
    EXPECT_TRUE(active(3));
    event_.Handle("vless_down_" + UserKey(3));
    EXPECT_FALSE(active(3));

    hungAdds_.clear();
    rig_.Fake().ReleaseHung();
    event_.WaitHandled();
    EXPECT_FALSE(active(0));  // as its last event left it
    EXPECT_FALSE(active(2));
}

TEST_F(UserChangeOrderTest, CycleEndsWhileItsOwnCallHangsAndChargesItOnceItReturns) {
    for (int user = 0; user < 2; ++user) ASSERT_TRUE(manager_.AddUser(UserUUID(user)));
    hungAdds_ = {emailOf(0)};
    for (int user = 0; user < 2; ++user) rig_.Fake().AddTraffic(emailOf(user), kMebibyte);

    manager_.RunCycle();
    const auto ended = lines("cycle ends with calls to the proxy that have not returned");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("\"users\":1"), std::string::npos);
    EXPECT_EQ(rig_.Redis().Cli({"HGET", "proxy_quota_left", UserKey(1)}), "-2");
    EXPECT_EQ(rig_.Redis().Cli({"HGET", "proxy_quota_left", UserKey(0)}), "");

    hungAdds_.clear();
    rig_.Fake().ReleaseHung();
    EXPECT_TRUE(testing::Eventually(
        [&] {
            return rig_.Redis().Cli({"HGET", "proxy_quota_left", UserKey(0)}) == "-2";
        },
        10s));
    manager_.RunCycle();
    EXPECT_EQ(rig_.Redis().Cli({"HGET", "proxy_quota_left", UserKey(0)}), "-2");
}

TEST_F(UserChangeOrderTest, ReconciliationBringsTheStoreAndLeavesEventsTheirWay) {
    rig_.Redis().Cli({"SADD", "vless_users", UserKey(1), UserKey(2), UserKey(5)});
    for (int user : {2, 3, 6}) ASSERT_TRUE(manager_.AddUser(UserUUID(user)));

    // The store is listed as it was before the events below reach it.
    rig_.StoreRelay().HoldAt("SMEMBERS");
    manager_.Reconcile();
    ASSERT_TRUE(rig_.StoreRelay().WaitHeld(10s));
    event_.Handle("vless_down_" + UserKey(1));
    event_.Handle("vless_up_" + UserKey(3));
    event_.WaitHandled();
    rig_.StoreRelay().ReleaseHeld(testing::Relay::Release::kDeliver);

    ASSERT_TRUE(testing::Eventually(
        [&] { return !lines("reconciled users with the store").empty(); }, 10s));
    EXPECT_FALSE(active(1));  // the event's, though listed
    EXPECT_TRUE(active(2));
    EXPECT_TRUE(active(3));  // the event's, though not listed
    EXPECT_TRUE(active(5));
    EXPECT_FALSE(active(6));
}

}  // namespace
}  // namespace skerro::delivery::vless
