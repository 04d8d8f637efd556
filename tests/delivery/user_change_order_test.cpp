// Changes to users made from several places at once, against a real redis-server and the
// in-memory proxy API: a call to the proxy that never returns holds up only its own user, and a
// reconciliation with the store leaves alone every user that an event changed since it was
// asked for. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <set>

#include "delivery/vless/event.h"
#include "delivery/vless/manager.h"
#include "delivery/vless/proxy/requests.h"
#include "repository/repository.h"
#include "storage/redis.h"
#include "tests/delivery/fake_proxy_api.h"
#include "tests/delivery/test_users.h"
#include "tests/storage/captured_log.h"
#include "tests/storage/test_clients.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"
#include "xray/app/proxyman/command/command.pb.h"

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;
namespace command = xray::app::proxyman::command;

// A Manager over a real redis-server, reached through a relay, and the in-memory proxy API.
class UserChangeOrderTest : public ::testing::Test {
protected:
    UserChangeOrderTest() {
        auto client =
            storage::NewRedis(
                {.Endpoint = store_.Address(), .Password = "", .Proxy = "", .Journal = ""},
                log_.Logger())
                .value();
        repo_ = std::make_shared<repository::Repository>(repository::NewRepository(client));
        auto proxy = std::make_unique<FakeProxyApi>();
        proxy_ = proxy.get();
        // Before any call, as the fake asks.
        proxy_->hangIf = [this](const command::AlterInboundRequest& request) {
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
        manager_ = std::make_shared<Manager>(config_, log_.Logger(), repo_, std::chrono::hours(1),
                                             std::move(proxy));
        event_ = std::make_unique<Event>(log_.Logger(), manager_, repo_->VLess, nullptr);
    }
    // The listener waits for its calls as it ends, a failed test's too.
    ~UserChangeOrderTest() override { proxy_->ReleaseHung(); }

    std::string uuidOf(int user) const { return *repo_->VLess->GetUUIDByKey(KeyOf(user)); }
    std::string emailOf(int user) const { return UserEmail(uuidOf(user), *config_); }
    // Whether the user is in the active set and in the proxy's inbound, checked to agree.
    bool active(int user) const {
        const bool inSet = repo_->VLess->HasUser(uuidOf(user));
        EXPECT_EQ(proxy_->HasUser(emailOf(user)), inSet) << "user " << user;
        return inSet;
    }
    std::vector<std::string> lines(std::string_view message) const {
        return WithMessage(log_.Lines(), message);
    }

    testing::RedisServer redis_;
    testing::Relay store_{redis_.Port(), {}};
    testing::CapturedLog log_{"info"};
    std::shared_ptr<const Config> config_ = TestConfig();
    // E-mails whose add or removal never returns until released; changed only between calls.
    std::set<std::string> hungAdds_;
    std::set<std::string> hungRemovals_;
    std::shared_ptr<repository::Repository> repo_;
    FakeProxyApi* proxy_ = nullptr;  // owned by the manager
    std::shared_ptr<Manager> manager_;
    std::unique_ptr<Event> event_;
};

TEST_F(UserChangeOrderTest, CallThatHangsHoldsUpOnlyItsOwnUser) {
    for (int user = 0; user < 4; ++user) ASSERT_TRUE(manager_->AddUser(uuidOf(user)));
    hungAdds_ = {emailOf(0)};
    hungRemovals_ = {emailOf(2)};

    event_->Handle("vless_up_" + KeyOf(0));  // hangs
    // More events for it than the listener has calls in flight wait behind it, and the listener
    // does not; the last one is a removal.
    for (int change = 0; change <= 2 * static_cast<int>(UserChanges::kProxyWindow); ++change) {
        event_->Handle((change % 2 == 0 ? "vless_down_" : "vless_up_") + KeyOf(0));
    }
    event_->Handle("vless_down_" + KeyOf(1));
    EXPECT_FALSE(active(1));

    // User 2's removal for a used-up quota hangs too: the cycle ends all the same, user 0 passed
    // over while its call is out.
    redis_.Cli({"HSET", "proxy_daily_quota_left", KeyOf(2), "0.5"});
    proxy_->AddTraffic(emailOf(2), kMebibyte);
    manager_->RunCycle();
    const auto skipped = lines(
        "user skipped in this cycle: an earlier call to the proxy has "
        "not returned");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find(uuidOf(0)), std::string::npos);
    EXPECT_FALSE(repo_->VLess->HasUser(uuidOf(2)));
    EXPECT_TRUE(active(3));
    event_->Handle("vless_down_" + KeyOf(3));
    EXPECT_FALSE(active(3));

    hungAdds_.clear();
    proxy_->ReleaseHung();
    event_->WaitHandled();
    EXPECT_FALSE(active(0));  // as its last event left it
    EXPECT_FALSE(active(2));
}

TEST_F(UserChangeOrderTest, CycleEndsWhileItsOwnCallHangsAndChargesItOnceItReturns) {
    for (int user = 0; user < 2; ++user) ASSERT_TRUE(manager_->AddUser(uuidOf(user)));
    hungAdds_ = {emailOf(0)};
    for (int user = 0; user < 2; ++user) proxy_->AddTraffic(emailOf(user), kMebibyte);

    manager_->RunCycle();
    const auto ended = lines("cycle ends with calls to the proxy that have not returned");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("\"users\":1"), std::string::npos);
    EXPECT_EQ(redis_.Cli({"HGET", "proxy_quota_left", KeyOf(1)}), "-2");
    EXPECT_EQ(redis_.Cli({"HGET", "proxy_quota_left", KeyOf(0)}), "");

    hungAdds_.clear();
    proxy_->ReleaseHung();
    EXPECT_TRUE(testing::Eventually(
        [&] {
            return redis_.Cli({"HGET", "proxy_quota_left", KeyOf(0)}) == "-2";
        },
        10s));
    manager_->RunCycle();
    EXPECT_EQ(redis_.Cli({"HGET", "proxy_quota_left", KeyOf(0)}), "-2");
}

TEST_F(UserChangeOrderTest, ReconciliationBringsTheStoreAndLeavesEventsTheirWay) {
    redis_.Cli({"SADD", "vless_users", KeyOf(1), KeyOf(2), KeyOf(5)});
    for (int user : {2, 3, 6}) ASSERT_TRUE(manager_->AddUser(uuidOf(user)));

    // The store is listed as it was before the events below reach it.
    store_.HoldAt("SMEMBERS");
    manager_->Reconcile();
    ASSERT_TRUE(store_.WaitHeld(10s));
    event_->Handle("vless_down_" + KeyOf(1));
    event_->Handle("vless_up_" + KeyOf(3));
    event_->WaitHandled();
    store_.ReleaseHeld(testing::Relay::Release::kDeliver);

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
