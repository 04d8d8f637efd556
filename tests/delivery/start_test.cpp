// The start of the delivery against a real redis-server and the in-memory proxy API: which stored
// users it registers, that a call to the proxy that never returns does not hold it up, and what
// it says of a store that cannot be listed.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "delivery/vless/event.h"
#include "delivery/vless/vless.h"
#include "tests/storage/captured_log.h"
#include "tests/support/delivery_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/users.h"
#include "xray/app/proxyman/command/command.pb.h"

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;
using testing::LogField;
using testing::UserEmail;
using testing::UserKey;
using testing::UserUUID;
namespace command = xray::app::proxyman::command;

// The e-mail of an add request; empty for a removal.
std::string addedEmail(const command::AlterInboundRequest& request) {
    if (request.operation().type() != "xray.app.proxyman.command.AddUserOperation") return "";
    command::AddUserOperation add;
    add.ParseFromString(request.operation().value());
    return add.user().email();
}

class StartTest : public ::testing::Test {
protected:
    StartTest() {
        // Before any call, as the fake asks.
        rig_.Fake().hangIf = [this](const command::AlterInboundRequest& request) {
            return hungAdds_.contains(addedEmail(request));
        };
    }
    // The start's own calls end with the Manager; a failed test's hung ones too.
    ~StartTest() override { rig_.Fake().ReleaseHung(); }

    // Stores users 0 to `count` - 1.
    void storeUsers(int count) {
        std::vector<std::string> add = {"SADD", "vless_users"};
        for (int user = 0; user < count; ++user) add.push_back(UserKey(user));
        rig_.Redis().Cli(add);
    }

    // Runs the start on a thread of its own; false when it has not returned within `patience`.
    bool startWithin(std::chrono::milliseconds patience) {
        starter_ = std::jthread([this] {
            vless_.Start();
            started_ = true;
        });
        return testing::Eventually([this] { return started_.load(); }, patience, 10ms);
    }

    std::vector<std::string> lines(std::string_view message) const {
        return testing::WithMessage(log_.Lines(), message);
    }

    testing::CapturedLog log_{"info"};
    std::set<std::string> hungAdds_;  // e-mails whose adds never return until released
    testing::DeliveryRig rig_{log_.Logger(), {}};
    std::shared_ptr<Event> event_ =
        std::make_shared<Event>(log_.Logger(), rig_.Manager(), nullptr);
    VLess vless_{rig_.Repo(), log_.Logger(), rig_.Manager(), event_, nullptr};
    std::atomic<bool> started_ = false;
    std::jthread starter_;  // last: it uses the start
};

TEST_F(StartTest, AddThatNeverReturnsIsPassedOverAndNamed) {
    storeUsers(300);
    hungAdds_ = {UserEmail(17), UserEmail(250)};

    const bool started = startWithin(20s);
    if (!started) rig_.Fake().ReleaseHung();  // lets a start that waits for them end
    ASSERT_TRUE(started) << "the start waits for the calls that never return";

    const auto passedOver =
        lines("registration ends with calls to the proxy that have not returned");
    ASSERT_EQ(passedOver.size(), 1u);
    EXPECT_EQ(LogField(passedOver[0], "users"), "2");
    EXPECT_EQ(LogField(passedOver[0], "uuids"), UserUUID(17) + "," + UserUUID(250));
    EXPECT_EQ(lines("ready to accept vless connections...").size(), 1u);
    for (int user = 0; user < 300; ++user) {
        EXPECT_EQ(rig_.Fake().HasUser(UserEmail(user)), user != 17 && user != 250) << user;
        EXPECT_TRUE(rig_.Repo()->VLess->HasUser(UserUUID(user))) << user;
    }

    // Their calls return after the start: they are added then.
    rig_.Fake().ReleaseHung();
    EXPECT_TRUE(rig_.Fake().HasUser(UserEmail(17)));
    EXPECT_TRUE(rig_.Fake().HasUser(UserEmail(250)));
}

TEST_F(StartTest, MoreAddsThatNeverReturnThanTheWindowHoldsArePassedOver) {
    storeUsers(300);
    std::string named;
    for (int user = 0; user < 300; user += 3) {
        hungAdds_.insert(UserEmail(user));
    }
    for (const std::string& email : hungAdds_) {
        named += (named.empty() ? "" : ",") + email.substr(0, email.find('@'));
    }

    const bool started = startWithin(20s);
    if (!started) rig_.Fake().ReleaseHung();
    ASSERT_TRUE(started) << "the start waits for the calls that never return";
    const auto passedOver =
        lines("registration ends with calls to the proxy that have not returned");
    ASSERT_EQ(passedOver.size(), 1u);
    EXPECT_EQ(LogField(passedOver[0], "users"), "100");
    EXPECT_EQ(LogField(passedOver[0], "uuids"), named);
    for (int user = 0; user < 300; ++user) {
        EXPECT_EQ(rig_.Fake().HasUser(UserEmail(user)), user % 3 != 0) << user;
    }
    rig_.Fake().ReleaseHung();
    for (int user = 0; user < 300; ++user) EXPECT_TRUE(rig_.Fake().HasUser(UserEmail(user)));
}

TEST_F(StartTest, StartWhoseCallsAllReturnNamesNobody) {
    storeUsers(300);
    ASSERT_TRUE(startWithin(20s));
    EXPECT_TRUE(lines("registration ends with calls to the proxy that have not returned").empty());
    for (int user = 0; user < 300; ++user) EXPECT_TRUE(rig_.Fake().HasUser(UserEmail(user)));
}

TEST_F(StartTest, UsersWithTheirDailyQuotaUsedUpAreLeftOut) {
    storeUsers(5);
    struct Case {
        int user;
        std::optional<std::string> quota;  // none: no field
        bool added;
    };
    const Case cases[] = {
        {0, "100", true},        {1, "0", false},           {2, "-2.5", false},
        {3, std::nullopt, true}, {4, "not a number", true},
    };
    for (const Case& stored : cases) {
        if (stored.quota) {
            rig_.Redis().Cli(
                {"HSET", "proxy_daily_quota_left", UserKey(stored.user), *stored.quota});
        }
    }

    ASSERT_TRUE(startWithin(20s));
    for (const Case& stored : cases) {
        EXPECT_EQ(rig_.Fake().HasUser(UserEmail(stored.user)), stored.added) << stored.user;
        EXPECT_EQ(rig_.Repo()->VLess->HasUser(UserUUID(stored.user)), stored.added) << stored.user;
    }
    const auto registering = lines("registering users");
    ASSERT_EQ(registering.size(), 1u);
    EXPECT_EQ(LogField(registering[0], "users"), "5");
    const auto leftOut = lines("stored users left out: daily quota used up");
    ASSERT_EQ(leftOut.size(), 1u);
    EXPECT_EQ(LogField(leftOut[0], "users"), "2");
}

TEST_F(StartTest, StoreThatCannotBeListedIsSaidOnceAndItsUsersComeOnceItIs) {
    rig_.Redis().Cli({"SET", "vless_users", "not a set"});
    ASSERT_TRUE(startWithin(20s));
    // The start failed to list, and the reconciliation after it tries again every second.
    const int seen = testing::CommandCalls(rig_.Redis(), "smembers");
    ASSERT_TRUE(testing::Eventually(
        [&] { return testing::CommandCalls(rig_.Redis(), "smembers") >= seen + 2; }));
    const auto failed = lines("failed to retrieve users");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(LogField(failed[0], "error"),
              "WRONGTYPE Operation against a key holding the wrong kind of value");

    rig_.Redis().Cli({"SADD", "next_vless_users", UserKey(0), UserKey(1)});
    rig_.Redis().Cli({"RENAME", "next_vless_users", "vless_users"});
    EXPECT_TRUE(testing::Eventually(
        [&] { return rig_.Fake().HasUser(UserEmail(0)) && rig_.Fake().HasUser(UserEmail(1)); }));
    EXPECT_EQ(lines("failed to retrieve users").size(), 1u);
}

}  // namespace
}  // namespace skerro::delivery::vless
