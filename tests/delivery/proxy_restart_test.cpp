// The Manager after the proxy's restart, against a real redis-server and the in-memory proxy
// API: the active users are added again, the proxy counts as up only once they are, and an event
// that removes a user while they are being added keeps it out.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "delivery/vless/event.h"
#include "delivery/vless/proxy/requests.h"
#include "tests/storage/captured_log.h"
#include "tests/support/delivery_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/users.h"

namespace skerro::delivery::vless {
namespace {

namespace command = xray::app::proxyman::command;
using testing::UserKey;
using testing::UserUUID;

constexpr int kActiveUsers = 5;

class ProxyRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        Event event(log_.Logger(), rig_.Manager(), nullptr);
        for (int user = 0; user < kActiveUsers; ++user) event.Handle("vless_up_" + UserKey(user));
        event.WaitHandled();
        rig_.Manager()->WatchProxy();
    }

    std::string emailOf(int user) const { return UserEmail(UserUUID(user), rig_.Config()); }
    // Whether the return has been logged, soon.
    bool backSoon() const {
        return testing::Eventually(
            [&] {
                return testing::WithMessage(log_.Lines(), "proxy api connection back").size() == 1;
            },
            std::chrono::seconds(5), std::chrono::milliseconds(5));
    }

    testing::CapturedLog log_{"info"};
    testing::DeliveryRig rig_{log_.Logger(), {}};
    FakeProxyApi& proxy_ = rig_.Fake();
};

TEST_F(ProxyRestartTest, EveryActiveUserIsAddedAgainAndTheReturnLoggedWithTheirNumber) {
    proxy_.Restart();
    ASSERT_TRUE(backSoon());
    for (int user = 0; user < kActiveUsers; ++user) {
        EXPECT_TRUE(proxy_.HasUser(emailOf(user))) << user;
    }
    const std::vector<std::string> lines = log_.Lines();
    std::size_t lost = 0;
    for (const std::string& line : lines) {
        if (line.find("proxy api connection lost") != std::string::npos) ++lost;
        if (line.find("proxy api connection back") != std::string::npos) {
            EXPECT_NE(line.find("\"users\":5"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(lost, 1u);
}

TEST_F(ProxyRestartTest, AUserRemovedWhileTheOthersAreAddedStaysOut) {
    // When the first add of the return starts, the others are all still to come: an event
    // takes them out of the active set then, after the return copied it.
    std::string first;
    std::atomic<bool> armed = true;
    std::vector<std::string> uuids;
    for (int user = 0; user < kActiveUsers; ++user) uuids.push_back(UserUUID(user));
    proxy_.beforeAlter = [&](const command::AlterInboundRequest& request) {
        if (request.operation().type() != command::AddUserOperation::descriptor()->full_name() ||
            !armed.exchange(false)) {
            return;
        }
        command::AddUserOperation add;
        add.ParseFromString(request.operation().value());
        first = add.user().email();
        for (const std::string& uuid : uuids) {
            if (UserEmail(uuid, rig_.Config()) != first) (void)rig_.Manager()->RemoveUser(uuid);
        }
    };
    proxy_.Restart();
    ASSERT_TRUE(backSoon());

    ASSERT_FALSE(first.empty());
    for (int user = 0; user < kActiveUsers; ++user) {
        const bool isFirst = emailOf(user) == first;
        EXPECT_EQ(proxy_.HasUser(emailOf(user)), isFirst) << user;
        EXPECT_EQ(rig_.Repo()->VLess->HasUser(UserUUID(user)), isFirst) << user;
    }
}

// What the proxy's connection is told as, each time with how many users the inbound held then.
class ConnectionRecorder final : public Monitor {
public:
    struct Told {
        bool up = false;
        std::size_t inbound = 0;
    };

    // Set before the connection is followed.
    std::function<std::size_t()> inbound;

    void ProxyConnected(bool up) override {
        const std::size_t held = inbound();
        std::lock_guard guard(lock_);
        told_.push_back({up, held});
    }
    std::vector<Told> Tells() const {
        std::lock_guard guard(lock_);
        return told_;
    }

private:
    mutable std::mutex lock_;
    std::vector<Told> told_;
};

TEST(ProxyRestartUpTest, ProxyCountsAsUpOnlyOnceItsUsersAreBack) {
    constexpr int kRestoredUsers = 10'000;
    testing::CapturedLog log("info");
    auto recorder = std::make_shared<ConnectionRecorder>();
    // Calls over a network, so that the users come back over some time.
    testing::DeliveryRig rig(log.Logger(), {.latency = std::chrono::microseconds(200),
                                            .manager = {.monitor = recorder}});
    std::vector<std::string> uuids;
    for (int user = 0; user < kRestoredUsers; ++user) uuids.push_back(UserUUID(user));
    ASSERT_TRUE(rig.Manager()->AddUsers(uuids, [](const std::string&, const Status&) {}).empty());
    recorder->inbound = [&] {
        std::size_t held = 0;
        for (const std::string& uuid : uuids)
            held += rig.Fake().HasUser(UserEmail(uuid, rig.Config()));
        return held;
    };
    rig.Manager()->WatchProxy();

    rig.Fake().Restart();
    ASSERT_TRUE(testing::Eventually([&] { return recorder->Tells().size() == 3; },
                                    std::chrono::seconds(20), std::chrono::milliseconds(5)));
    const auto told = recorder->Tells();
    EXPECT_TRUE(told[0].up);
    EXPECT_FALSE(told[1].up);
    EXPECT_TRUE(told[2].up);
    EXPECT_EQ(told[2].inbound, static_cast<std::size_t>(kRestoredUsers))
        << "up before its users are back";
}

}  // namespace
}  // namespace skerro::delivery::vless
