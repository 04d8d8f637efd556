// The reconciliation with the store against a real redis-server and the in-memory proxy API, on
// the store's bad days: users removed for their quota stay out, a store that comes back empty
// (or all but) takes nobody's service, and a store that cannot be listed says so once.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/delivery/trouble_recorder.h"
#include "tests/storage/captured_log.h"
#include "tests/support/delivery_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/users.h"

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;
using testing::kMebibyte;
using testing::UserEmail;
using testing::UserKey;
using testing::UserUUID;

class ReconciliationTest : public ::testing::Test {
protected:
    // Stores users `first` to `last`, with `quota` as their daily quota left unless it is empty.
    void storeUsers(int first, int last, const std::string& quota = "") {
        std::vector<std::string> add = {"SADD", "vless_users"};
        std::vector<std::string> quotas = {"HSET", "proxy_daily_quota_left"};
        for (int user = first; user <= last; ++user) {
            add.push_back(UserKey(user));
            quotas.insert(quotas.end(), {UserKey(user), quota});
        }
        cli(add);
        if (!quota.empty()) cli(quotas);
    }
    // Makes users `first` to `last` the stored set, in one step, quotas as they are.
    void replaceStoredUsers(int first, int last) {
        std::vector<std::string> add = {"SADD", "next_vless_users"};
        for (int user = first; user <= last; ++user) add.push_back(UserKey(user));
        cli(add);
        cli({"RENAME", "next_vless_users", "vless_users"});
    }
    // Makes users `first` to `last` active, in the inbound too.
    void activate(int first, int last) {
        std::vector<std::string> uuids;
        for (int user = first; user <= last; ++user) uuids.push_back(UserUUID(user));
        ASSERT_TRUE(manager_.AddUsers(uuids, [](const std::string&, const Status&) {}).empty());
    }
    // Whether the user is in the active set, checked to agree with the proxy's inbound.
    bool active(int user) {
        const bool inSet = rig_.Repo()->VLess->HasUser(UserUUID(user));
        EXPECT_EQ(rig_.Fake().HasUser(UserEmail(user)), inSet) << "user " << user;
        return inSet;
    }
    std::string cli(const std::vector<std::string>& args) { return rig_.Redis().Cli(args); }
    std::size_t count(std::string_view message) const {
        return testing::WithMessage(log_.Lines(), message).size();
    }
    // Reconciles, and waits until `reconciled` reconciliations have been logged in all.
    bool reconciled(std::size_t reconciled) {
        return testing::Eventually(
            [&] { return count("reconciled users with the store") == reconciled; }, 10s, 5ms);
    }
    // Waits until the reconciliation has listed the store `more` times more than now.
    bool listsAgain(int more) {
        const int seen = testing::CommandCalls(rig_.Redis(), "smembers");
        return testing::Eventually(
            [&] { return testing::CommandCalls(rig_.Redis(), "smembers") >= seen + more; }, 10s);
    }

    testing::CapturedLog log_{"info"};
    std::shared_ptr<TroubleRecorder> monitor_ = std::make_shared<TroubleRecorder>();
    testing::DeliveryRig rig_{log_.Logger(), {.manager = {.monitor = monitor_}}};
    Manager& manager_ = *rig_.Manager();
};

TEST_F(ReconciliationTest, UsersWithTheirDailyQuotaUsedUpStayOut) {
    // 0-5 active with quota; 6-9 stored, not active, with: none used up, 0, below 0, no field.
    storeUsers(0, 5, "100");
    storeUsers(6, 6, "2.5");
    storeUsers(7, 7, "0");
    storeUsers(8, 8, "-3");
    storeUsers(9, 9);
    activate(0, 5);
    // A cycle removes 1 and 2 for their quota.
    cli({"HSET", "proxy_daily_quota_left", UserKey(1), "0.5", UserKey(2), "1"});
    for (int user : {1, 2, 3}) rig_.Fake().AddTraffic(UserEmail(user), kMebibyte);
    manager_.RunCycle();
    ASSERT_FALSE(active(1));
    ASSERT_FALSE(active(2));

    // The subscription was lost: the reconciliation gives them no service back.
    manager_.Reconcile();
    ASSERT_TRUE(reconciled(1));
    for (int user = 0; user <= 9; ++user) {
        const bool expected = user != 1 && user != 2 && user != 7 && user != 8;
        EXPECT_EQ(active(user), expected) << user;
    }
    const std::string line =
        testing::WithMessage(log_.Lines(), "reconciled users with the store")[0];
    EXPECT_NE(line.find("\"added\":2,\"removed\":0"), std::string::npos) << line;
    // An event is the producer's word: it adds a user whatever its quota.
    ASSERT_TRUE(manager_.AddUser(UserUUID(7)));
    EXPECT_TRUE(active(7));
}

TEST_F(ReconciliationTest, EmptyStoreTakesNobodysServiceUntilItListsUsersAgain) {
    storeUsers(0, 299, "100");
    activate(0, 299);
    cli({"FLUSHALL"});  // a store that came back without its data

    manager_.Reconcile();
    ASSERT_TRUE(listsAgain(3)) << "the held listing is tried again";
    ASSERT_EQ(count("stored users held back: the listing would remove most active users"), 1u);
    const auto held = testing::WithMessage(
        log_.Lines(), "stored users held back: the listing would remove most active users");
    EXPECT_EQ(testing::LogField(held[0], "stored"), "0");
    EXPECT_EQ(testing::LogField(held[0], "active"), "300");
    EXPECT_EQ(testing::LogField(held[0], "removed"), "300");
    EXPECT_EQ(monitor_->Reason(),
              "the store lists 0 users, which would remove 300 of the 300 active users: none is "
              "changed until it lists them");
    EXPECT_EQ(count("reconciled users with the store"), 0u);
    for (int user = 0; user < 300; ++user) ASSERT_TRUE(active(user)) << user;

    // The producer writes the users again: the held reconciliation is carried out.
    storeUsers(0, 298, "100");
    ASSERT_TRUE(reconciled(1));
    EXPECT_EQ(monitor_->Reason(), std::nullopt);
    for (int user = 0; user < 299; ++user) ASSERT_TRUE(active(user)) << user;
    EXPECT_FALSE(active(299));
}

TEST_F(ReconciliationTest, ListingThatRemovesHalfTheActiveUsersIsCarriedOutAndMoreIsHeld) {
    storeUsers(0, 9, "100");
    activate(0, 9);
    struct Case {
        int removed;  // of the 10 active users, the last ones
        bool held;
    };
    for (const Case& step : {Case{6, true}, Case{5, false}}) {
        SCOPED_TRACE(step.removed);
        replaceStoredUsers(0, 9 - step.removed);
        manager_.Reconcile();
        if (step.held) {
            ASSERT_TRUE(listsAgain(2));
            EXPECT_TRUE(monitor_->Reason().has_value());
            for (int user = 0; user <= 9; ++user) EXPECT_TRUE(active(user)) << user;
        } else {
            ASSERT_TRUE(reconciled(1));
            EXPECT_EQ(monitor_->Reason(), std::nullopt);
            for (int user = 0; user <= 9; ++user) {
                EXPECT_EQ(active(user), user < 10 - step.removed) << user;
            }
        }
    }
}

TEST_F(ReconciliationTest, ListingThatFailsIsLoggedOncePerReasonWithTheReasonShown) {
    storeUsers(0, 2, "100");
    cli({"SET", "vless_users", "not a set"});

    manager_.Reconcile();
    ASSERT_TRUE(listsAgain(3));
    const auto failed = testing::WithMessage(log_.Lines(), "failed to retrieve users");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("WRONGTYPE"), std::string::npos) << failed[0];
    const std::optional<std::string> reason = monitor_->Reason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_TRUE(reason->starts_with("the stored users cannot be listed (attempts: ")) << *reason;
    EXPECT_TRUE(
        reason->ends_with("): WRONGTYPE Operation against a key holding the wrong kind of value"))
        << *reason;

    // Another reason is said: the quotas cannot be read; the users are listed all the same.
    cli({"SET", "proxy_daily_quota_left", "not a hash"});
    replaceStoredUsers(0, 2);
    ASSERT_TRUE(reconciled(1));
    EXPECT_EQ(count("failed to retrieve users"), 2u);
    for (int user = 0; user <= 2; ++user) EXPECT_TRUE(active(user)) << user;
    EXPECT_EQ(monitor_->Reason(), std::nullopt);

    // A store that flaps back to the first reason within minutes: counted, not said again.
    cli({"DEL", "proxy_daily_quota_left"});
    cli({"SET", "vless_users", "not a set"});
    manager_.Reconcile();
    ASSERT_TRUE(listsAgain(2));
    EXPECT_EQ(count("failed to retrieve users"), 3u) << "the first reason again, after another";
    replaceStoredUsers(0, 2);
    ASSERT_TRUE(reconciled(2));
    cli({"SET", "vless_users", "not a set"});
    manager_.Reconcile();
    ASSERT_TRUE(listsAgain(2));
    EXPECT_EQ(count("failed to retrieve users"), 3u);
    EXPECT_TRUE(monitor_->Reason().has_value());
}

}  // namespace
}  // namespace skerro::delivery::vless
