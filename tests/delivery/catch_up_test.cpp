// The catch-up alone, over a store and a proxy in memory: a proxy that came back gets every
// active user again, and a reconciliation brings the active set and the inbound to the stored
// users, tried again while the store cannot be listed.

#include "delivery/vless/catch_up/catch_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/delivery/parts_rig.h"
#include "tests/delivery/trouble_recorder.h"
#include "tests/support/eventually.h"

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogField;
using testing::UserEmail;
using testing::UserKey;
using testing::UserUUID;
using ::testing::SizeIs;

class CatchUpTest : public ::testing::Test {
protected:
    // Whether the user is in the active set, checked to agree with the proxy's inbound.
    bool active(int user) {
        const bool inSet = rig_.store->HasUser(UserUUID(user));
        EXPECT_EQ(rig_.proxy.HasUser(UserEmail(user)), inSet) << "user " << user;
        return inSet;
    }

    void activate(int first, int last) {
        std::vector<std::string> uuids;
        for (int user = first; user <= last; ++user) uuids.push_back(UserUUID(user));
        ASSERT_TRUE(rig_.changes.AddAll(uuids, [](const std::string&, const Status&) {}).empty());
    }

    PartsRig rig_;
    TroubleRecorder monitor_;
    CatchUp catchUp_{"127.0.0.1:1111", rig_.log.Logger(), rig_.store, rig_.store, rig_.changes,
                     monitor_};
};

TEST_F(CatchUpTest, AProxyThatComesBackGetsEveryActiveUserAgainAndCountsAsUpOnlyThen) {
    activate(0, 99);
    catchUp_.FollowProxy(rig_.proxy);
    rig_.proxy.Restart();  // the connection lost, then made again, with an empty inbound
    ASSERT_TRUE(Eventually([&] { return !rig_.Lines("proxy api connection back").empty(); }, 5s));
    const auto back = rig_.Lines("proxy api connection back");
    EXPECT_EQ(LogField(back[0], "users"), "100");
    EXPECT_THAT(rig_.Lines("proxy api connection lost"), SizeIs(1));
    for (int user = 0; user < 100; ++user) EXPECT_TRUE(active(user)) << user;
    EXPECT_TRUE(Eventually([&] { return monitor_.ProxyUp(); }, 5s));
}

TEST_F(CatchUpTest, AReconciliationBringsTheUsersToTheStoreOnceItCanBeListed) {
    // Active: 0-5. Stored: 3-9, of which 8 has used up its day.
    activate(0, 5);
    for (int user = 3; user <= 9; ++user) rig_.store->Store(UserKey(user));
    rig_.store->SetDaily(UserKey(8), "0");
    rig_.store->ListingFails(Error("redis: connection refused", ErrorCode::kUnavailable));

    catchUp_.Reconcile();
    ASSERT_TRUE(Eventually([&] { return monitor_.Reason().has_value(); }, 5s));
    EXPECT_THAT(rig_.Lines("failed to retrieve users"), SizeIs(1));
    for (int user = 0; user <= 5; ++user) EXPECT_TRUE(active(user)) << user;

    rig_.store->ListingFails(std::nullopt);
    ASSERT_TRUE(Eventually([&] { return !rig_.Lines("reconciled users with the store").empty(); },
                           5s));
    EXPECT_EQ(monitor_.Reason(), std::nullopt);
    for (int user = 0; user <= 9; ++user) {
        EXPECT_EQ(active(user), user >= 3 && user != 8) << user;
    }
}

TEST_F(CatchUpTest, AnEventDuringAReconciliationWinsForItsUser) {
    activate(0, 3);
    for (int user = 0; user <= 3; ++user) rig_.store->Store(UserKey(user));
    rig_.store->Unstore(UserKey(3));
    rig_.store->ListingFails(Error("redis: connection refused", ErrorCode::kUnavailable));
    catchUp_.Reconcile();
    ASSERT_TRUE(Eventually([&] { return monitor_.Reason().has_value(); }, 5s));
    // Events while it waits: user 3 added again, user 2 removed.
    catchUp_.EventChanged(UserUUID(3));
    EXPECT_EQ(rig_.changes.Make(Change::kAdd, UserUUID(3)).error().code,
              ErrorCode::kAlreadyExists);
    catchUp_.EventChanged(UserUUID(2));
    ASSERT_TRUE(rig_.changes.Make(Change::kRemove, UserUUID(2)));
    rig_.store->ListingFails(std::nullopt);
    ASSERT_TRUE(Eventually([&] { return !rig_.Lines("reconciled users with the store").empty(); },
                           5s));
    EXPECT_TRUE(active(0));
    EXPECT_FALSE(active(2));
    EXPECT_TRUE(active(3));
}

}  // namespace
}  // namespace skerro::delivery::vless
