// The Manager after the proxy's restart, against a real redis-server and the in-memory proxy
// API: the active users are added again, and an event that removes a user while they are being
// added keeps it out.

#include <gtest/gtest.h>

#include <atomic>

#include "delivery/vless/event.h"
#include "delivery/vless/manager.h"
#include "delivery/vless/proxy/requests.h"
#include "repository/repository.h"
#include "storage/redis.h"
#include "tests/delivery/fake_proxy_api.h"
#include "tests/delivery/test_users.h"
#include "tests/storage/captured_log.h"
#include "tests/support/redis_server.h"

namespace skerro::delivery::vless {
namespace {

namespace command = xray::app::proxyman::command;

constexpr int kActiveUsers = 5;

bool holdsSoon(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ProxyRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto client =
            storage::NewRedis(
                {.Endpoint = redis_.Address(), .Password = "", .Proxy = "", .Journal = ""},
                log_.Logger())
                .value();
        repo_ = std::make_shared<repository::Repository>(repository::NewRepository(client));
        auto proxy = std::make_unique<FakeProxyApi>();
        proxy_ = proxy.get();
        manager_ = std::make_shared<Manager>(config_, log_.Logger(), repo_, std::chrono::hours(1),
                                             std::move(proxy));
        Event event(log_.Logger(), manager_, repo_->VLess, nullptr);
        for (int user = 0; user < kActiveUsers; ++user) event.Handle("vless_up_" + KeyOf(user));
        event.WaitHandled();
        manager_->WatchProxy();
    }

    std::string uuidOf(int user) const { return *repo_->VLess->GetUUIDByKey(KeyOf(user)); }
    std::string emailOf(int user) const { return UserEmail(uuidOf(user), *config_); }
    std::size_t backLines() const {
        return WithMessage(log_.Lines(), "proxy api connection back").size();
    }

    testing::RedisServer redis_;
    testing::CapturedLog log_{"info"};
    std::shared_ptr<const Config> config_ = TestConfig();
    std::shared_ptr<repository::Repository> repo_;
    FakeProxyApi* proxy_ = nullptr;  // owned by the manager
    std::shared_ptr<Manager> manager_;
};

TEST_F(ProxyRestartTest, EveryActiveUserIsAddedAgainAndTheReturnLoggedWithTheirNumber) {
    proxy_->Restart();
    ASSERT_TRUE(holdsSoon([&] { return backLines() == 1; }));
    for (int user = 0; user < kActiveUsers; ++user) {
        EXPECT_TRUE(proxy_->HasUser(emailOf(user))) << user;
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
    for (int user = 0; user < kActiveUsers; ++user) uuids.push_back(uuidOf(user));
    proxy_->beforeAlter = [&](const command::AlterInboundRequest& request) {
        if (request.operation().type() != command::AddUserOperation::descriptor()->full_name() ||
            !armed.exchange(false)) {
            return;
        }
        command::AddUserOperation add;
        add.ParseFromString(request.operation().value());
        first = add.user().email();
        for (const std::string& uuid : uuids) {
            if (UserEmail(uuid, *config_) != first) (void)manager_->RemoveUser(uuid);
        }
    };
    proxy_->Restart();
    ASSERT_TRUE(holdsSoon([&] { return backLines() == 1; }));

    ASSERT_FALSE(first.empty());
    for (int user = 0; user < kActiveUsers; ++user) {
        const bool isFirst = emailOf(user) == first;
        EXPECT_EQ(proxy_->HasUser(emailOf(user)), isFirst) << user;
        EXPECT_EQ(repo_->VLess->HasUser(uuidOf(user)), isFirst) << user;
    }
}

}  // namespace
}  // namespace skerro::delivery::vless
