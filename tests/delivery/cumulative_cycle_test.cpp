// Cycles that read cumulative counters, against a real redis-server: every stored user charged
// exactly what its counters counted since the last charge, with a few queries and no call per
// user; the proxy's counters left as they were; a restarted proxy and a node switched from counters
// read with reset charged exactly, nothing twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "delivery/vless/manager.h"
#include "delivery/vless/proxy/requests.h"
#include "repository/cumulative/counter_script.h"
#include "repository/repository.h"
#include "storage/redis.h"
#include "tests/delivery/fake_proxy_api.h"
#include "tests/storage/captured_log.h"
#include "tests/support/delivery_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/redis_server.h"
#include "tests/support/users.h"
#include "tests/support/xray_standin.h"

namespace skerro::delivery::vless {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kMebibyte;
using testing::UserEmail;
using testing::UserKey;
using testing::UserUUID;
using testing::WithMessage;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The proxy's API lent to a Manager, so that the next Manager finds the same proxy.
class Lent final : public ProxyApi {
public:
    explicit Lent(ProxyApi& api) : api_(api) {}
    void StartAlterInbound(xray::app::proxyman::command::AlterInboundRequest request,
                           AlterDone done) override {
        api_.StartAlterInbound(std::move(request), std::move(done));
    }
    void StartGetStats(xray::app::stats::command::GetStatsRequest request,
                       StatsDone done) override {
        api_.StartGetStats(std::move(request), std::move(done));
    }
    void StartQueryCounters(std::string pattern, CounterVisit visit, QueryDone done,
                            Timeout timeout) override {
        api_.StartQueryCounters(std::move(pattern), std::move(visit), std::move(done), timeout);
    }
    void StartGetSysStats(SysStatsDone done, Timeout timeout) override {
        api_.StartGetSysStats(std::move(done), timeout);
    }

private:
    ProxyApi& api_;
};

std::shared_ptr<const Config> configFor(const std::string& counters) {
    auto config = std::make_shared<Config>(*testing::DeliveryConfig());
    config->Counters = counters;
    config->Node = "node-1";
    return config;
}

// A store with `users` numbered users, each with quotas, and a Manager over it.
class CumulativeCycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_ = storage::NewRedis(
                      {.Endpoint = redis_.Address(), .Password = "", .Proxy = "", .Journal = ""},
                      log_.Logger())
                      .value();
        repo_ = std::make_shared<repository::Repository>(repository::NewRepository(client_));
    }

    void store(int users, const std::string& daily = "1000000") {
        for (int user = 0; user < users; ++user) {
            ASSERT_TRUE(client_->Do({"SADD", "vless_users", UserKey(user)}));
            ASSERT_TRUE(client_->Do({"HSET", "proxy_daily_quota_left", UserKey(user), daily}));
            ASSERT_TRUE(client_->Do({"HSET", "proxy_quota_left", UserKey(user), "1000000"}));
        }
    }

    std::string quota(std::string_view hash, int user) {
        return storage::ReplyText(client_->Do({"HGET", hash, UserKey(user)})).value_or("");
    }

    std::unique_ptr<Manager> manager(std::unique_ptr<ProxyApi> proxy,
                                     const std::string& counters = "cumulative") {
        return std::make_unique<Manager>(configFor(counters), log_.Logger(), repo_, 1h,
                                         std::move(proxy));
    }

    std::string uuidOf(int user) const { return UserUUID(user); }
    std::string emailOf(int user) const { return UserEmail(user); }

    // Mebibytes charged to a user's daily and total counters, which must agree.
    double charged(int user) {
        const double daily = 1'000'000 - std::stod(quota("proxy_daily_quota_left", user));
        const double total = 1'000'000 - std::stod(quota("proxy_quota_left", user));
        EXPECT_EQ(daily, total) << user;
        return total;
    }

    std::vector<std::string> addAll(Manager& manager, int users) {
        std::vector<std::string> uuids;
        for (int user = 0; user < users; ++user) uuids.push_back(uuidOf(user));
        manager.AddUsers(uuids, [](const std::string&, const Status&) {});
        return uuids;
    }

    testing::RedisServer redis_;
    testing::CapturedLog log_{"debug"};
    std::shared_ptr<storage::Client> client_;
    std::shared_ptr<repository::Repository> repo_;
};

TEST_F(CumulativeCycleTest, StoredUsersAreChargedWhatTheyCountedWithAQueryAndNoCallPerUser) {
    constexpr int kUsers = 300;
    store(kUsers);
    testing::InProcessXrayStandin xray;
    auto proxy = NewGrpcProxyApi(xray.Address());
    ASSERT_TRUE(proxy.has_value());
    std::unique_ptr<Manager> accounting = manager(*std::move(proxy));
    addAll(*accounting, kUsers);
    // A user the producer does not list, with traffic of its own.
    const std::string stranger = "ffffffff-ffff-ffff-ffff-ffffffffffff@nuvlat";
    xray.AddTraffic(stranger, kMebibyte, kMebibyte);

    std::map<int, std::int64_t> counted;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Traffic for some users each round; none in the second one for the odd users.
        for (int user = 0; user < kUsers; ++user) {
            if (round == 2 && user % 2 == 1) continue;
            const std::int64_t up = (user + round) * 1024;
            const std::int64_t down = (user % 5) * 1024;
            xray.AddTraffic(emailOf(user), up, down);
            counted[user] += up + down;
        }
        xray.ClearCalls();
        accounting->RunCycle();

        for (int user = 0; user < kUsers; ++user) {
            ASSERT_EQ(charged(user), static_cast<double>(counted[user]) / kMebibyte) << user;
        }
        // One query for every counter, and the proxy's figures before and after it; nothing per
        // user, nothing reset.
        std::map<std::string, int> methods;
        for (const testing::RecordedCall& call : xray.Calls()) ++methods[call.method];
        EXPECT_EQ(methods, (std::map<std::string, int>{
                               {"/xray.app.stats.command.StatsService/GetSysStats", 2},
                               {"/xray.app.stats.command.StatsService/QueryStats", 1}}));
    }
    EXPECT_EQ(xray.Counter(testing::UplinkCounter(emailOf(7))), (7 + 1 + 7 + 3) * 1024);
    EXPECT_EQ(redis_.Cli({"HEXISTS", "proxy_daily_quota_left", "ffffffffffffffffffffffffffffffff"}),
              "0");
    // The first reading says what it charged whole.
    const auto whole = WithMessage(log_.Lines(), "first reading of this node: counters charged whole");
    ASSERT_THAT(whole, SizeIs(1));
    EXPECT_THAT(whole[0], HasSubstr("\"users\":300"));
}

TEST_F(CumulativeCycleTest, RemovedUsersAreChargedAndAUsedUpQuotaRemovesItsUser) {
    store(3, "1.5");
    auto fake = std::make_unique<FakeProxyApi>();
    FakeProxyApi& proxy = *fake;
    std::unique_ptr<Manager> accounting = manager(std::move(fake));
    addAll(*accounting, 3);
    ASSERT_TRUE(accounting->RemoveUser(uuidOf(2)));
    // Each user's two counters count 1 MiB, 2 MiB in all; user 2's on connections opened before
    // its removal.
    for (int user = 0; user < 3; ++user) proxy.AddTraffic(emailOf(user), kMebibyte);
    accounting->RunCycle();

    EXPECT_EQ(quota("proxy_daily_quota_left", 2), "-0.5");
    // Users 0 and 1 used their day up and leave; user 2 is gone already.
    for (int user = 0; user < 3; ++user) {
        EXPECT_FALSE(repo_->VLess->HasUser(uuidOf(user))) << user;
        EXPECT_FALSE(proxy.HasUser(emailOf(user))) << user;
    }
    EXPECT_THAT(WithMessage(log_.Lines(), "bandwidth allotted limit reached, removing user..."),
                SizeIs(2));
}

TEST_F(CumulativeCycleTest, ARestartedProxyIsChargedWhatItCountedSinceAndGetsItsUsersBack) {
    store(4);
    auto fake = std::make_unique<FakeProxyApi>();
    FakeProxyApi& proxy = *fake;
    proxy.SetUptime(1h);
    std::unique_ptr<Manager> accounting = manager(std::move(fake));
    addAll(*accounting, 4);
    for (int user = 0; user < 4; ++user) proxy.AddTraffic(emailOf(user), 8 * kMebibyte);
    accounting->RunCycle();
    ASSERT_EQ(charged(0), 16);

    // The new run counts less for some users and more for others than the last one had reached.
    proxy.Restart();
    proxy.AddTraffic(emailOf(0), kMebibyte);
    proxy.AddTraffic(emailOf(1), 20 * kMebibyte);
    accounting->RunCycle();
    EXPECT_EQ(charged(0), 18);
    EXPECT_EQ(charged(1), 56);
    EXPECT_EQ(charged(2), 16);
    EXPECT_THAT(WithMessage(log_.Lines(),
                            "proxy restarted: what it counted since the last cycle is lost"),
                SizeIs(1));
    // Its users are added again, though the cycle makes no call per user.
    for (int user = 0; user < 4; ++user) {
        EXPECT_TRUE(testing::Eventually([&] { return proxy.HasUser(emailOf(user)); })) << user;
    }
    // Read again, nothing more is charged.
    accounting->RunCycle();
    EXPECT_EQ(charged(1), 56);
}

TEST_F(CumulativeCycleTest, ANodeSwitchedFromCountersReadWithResetChargesNothingTwice) {
    store(2);
    FakeProxyApi proxy;
    {
        std::unique_ptr<Manager> resetting = manager(std::make_unique<Lent>(proxy), "reset");
        addAll(*resetting, 2);
        proxy.AddTraffic(emailOf(0), 3 * kMebibyte);
        resetting->RunCycle();
        ASSERT_EQ(charged(0), 6);
        resetting->Stop(std::chrono::steady_clock::now() + 5s);
    }
    // Counted after the last cycle with reset: all the counters hold now.
    proxy.AddTraffic(emailOf(0), kMebibyte);
    proxy.AddTraffic(emailOf(1), kMebibyte);
    std::unique_ptr<Manager> cumulative = manager(std::make_unique<Lent>(proxy));
    cumulative->RunCycle();
    EXPECT_EQ(charged(0), 8);
    EXPECT_EQ(charged(1), 2);
    proxy.AddTraffic(emailOf(1), kMebibyte);
    cumulative->RunCycle();
    EXPECT_EQ(charged(0), 8);
    EXPECT_EQ(charged(1), 4);
}

}  // namespace
}  // namespace skerro::delivery::vless
