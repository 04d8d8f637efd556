// Whole cycles over many users against a real redis-server: every user charged exactly once with
// exact values across many batches, and a stop in the middle of a cycle that charges what was
// read and names what could not reach the store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "delivery/vless/accounting/journal_opening.h"
#include "delivery/vless/manager.h"
#include "delivery/vless/proxy/requests.h"
#include "repository/repository.h"
#include "storage/redis.h"
#include "tests/delivery/fake_proxy_api.h"
#include "tests/delivery/test_users.h"
#include "tests/journal/journal_steps.h"
#include "tests/journal/test_files.h"
#include "tests/storage/captured_log.h"
#include "tests/storage/fake_redis.h"
#include "tests/storage/test_clients.h"
#include "tests/support/redis_server.h"
#include "tests/support/relay.h"
#include "tests/support/xray_standin.h"
#include "xray/app/proxyman/command/command.pb.h"

namespace skerro::delivery::vless {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::int64_t kKibibyte = 1024;

// The "usage" and the "uuid" of a logged line.
double usageOf(const std::string& line) {
    const std::size_t at = line.find("\"usage\":");
    return std::stod(line.substr(at + 8));
}
std::string uuidOf(const std::string& line) {
    const std::size_t at = line.find("\"uuid\":\"") + 8;
    return line.substr(at, line.find('"', at) - at);
}

TEST(CycleTest, ManyUsersAreEachChargedOnceWithExactValues) {
    constexpr int kUsers = 600;
    testing::RedisServer redis;
    testing::InProcessXrayStandin xray;
    testing::CapturedLog log("debug");
    auto client =
        storage::NewRedis({.Endpoint = redis.Address(), .Password = "", .Proxy = "", .Journal = ""},
                          log.Logger())
            .value();
    auto repo = std::make_shared<repository::Repository>(repository::NewRepository(client));
    auto proxy = NewGrpcProxyApi(xray.Address());
    ASSERT_TRUE(proxy.has_value());
    // Small batches, so that the users are spread over many pipelines and workers.
    Manager manager(
        TestConfig(), log.Logger(), repo, std::chrono::hours(1), *std::move(proxy),
        {.charging = {.workers = 3, .batch = 7, .linger = std::chrono::milliseconds(1)}});

    std::vector<std::string> uuids;
    for (int user = 0; user < kUsers; ++user) {
        ASSERT_TRUE(client->Do({"HSET", "proxy_daily_quota_left", KeyOf(user), "1000000"}));
        ASSERT_TRUE(client->Do({"HSET", "proxy_quota_left", KeyOf(user), "2000000"}));
        uuids.push_back(*repo->VLess->GetUUIDByKey(KeyOf(user)));
    }
    manager.AddUsers(
        uuids, [](const std::string&, const Status& added) { EXPECT_TRUE(added.has_value()); });
    // Each user its own amount, a whole number of KiB so that every value is exact in text.
    for (int user = 0; user < kUsers; ++user) {
        xray.AddTraffic(uuids[user] + "@nuvlat", (user + 1) * kKibibyte, (user % 7) * kKibibyte);
    }
    manager.RunCycle();

    for (int user = 0; user < kUsers; ++user) {
        SCOPED_TRACE(user);
        const double usage = static_cast<double>(user + 1 + user % 7) / 1024;
        auto daily =
            storage::ReplyText(client->Do({"HGET", "proxy_daily_quota_left", KeyOf(user)}));
        auto total = storage::ReplyText(client->Do({"HGET", "proxy_quota_left", KeyOf(user)}));
        ASSERT_TRUE(daily && total);
        EXPECT_EQ(std::stod(*daily), 1000000 - usage);
        EXPECT_EQ(std::stod(*total), 2000000 - usage);
        EXPECT_EQ(xray.Counter(UplinkCounter(uuids[user] + "@nuvlat")), 0);
    }
    EXPECT_THAT(WithMessage(log.Lines(), "updated bandwidth usage"), SizeIs(kUsers));
    EXPECT_THAT(WithMessage(log.Lines(), "failed to update bandwidth"), SizeIs(0));
    // Nothing is left to charge again.
    manager.RunCycle();
    EXPECT_THAT(WithMessage(log.Lines(), "updated bandwidth usage"), SizeIs(kUsers));
}

TEST(CycleTest, ABatchWhoseAnswerIsLostIsSentAgainUntilAnsweredAndChargedOnce) {
    constexpr int kUsers = 3;
    testing::RedisServer redis;
    testing::Relay relay(redis.Port(), {});
    testing::InProcessXrayStandin xray;
    testing::CapturedLog log("debug");
    auto client =
        storage::NewRedis({.Endpoint = relay.Address(), .Password = "", .Proxy = "", .Journal = ""},
                          log.Logger())
            .value();
    auto repo = std::make_shared<repository::Repository>(repository::NewRepository(client));
    auto proxy = NewGrpcProxyApi(xray.Address());
    ASSERT_TRUE(proxy.has_value());
    Manager manager(TestConfig(), log.Logger(), repo, std::chrono::hours(1), *std::move(proxy));
    std::vector<std::string> uuids;
    for (int user = 0; user < kUsers; ++user) {
        redis.Cli({"HSET", "proxy_daily_quota_left", KeyOf(user), "100"});
        redis.Cli({"HSET", "proxy_quota_left", KeyOf(user), "200"});
        uuids.push_back(*repo->VLess->GetUUIDByKey(KeyOf(user)));
    }
    manager.AddUsers(uuids, [](const std::string&, const Status&) {});
    for (const std::string& uuid : uuids) xray.AddTraffic(uuid + "@nuvlat", kMebibyte, 0);

    // The store applies the batch, its answer is lost, and the store stays out of reach.
    relay.HoldAt("EVAL");
    std::jthread cycle([&] { manager.RunCycle(); });
    ASSERT_TRUE(relay.WaitHeld(std::chrono::seconds(10)));
    relay.Refuse(true);
    relay.ReleaseHeld(testing::Relay::Release::kLoseTheAnswer);
    // The cycle ends without the answer; the batch waits to be sent again.
    cycle.join();
    EXPECT_THAT(WithMessage(log.Lines(), "sending charges again"), SizeIs(1));
    EXPECT_THAT(WithMessage(log.Lines(), "updated bandwidth usage"), IsEmpty());

    relay.Refuse(false);
    ASSERT_TRUE(testing::Eventually(
        [&] { return WithMessage(log.Lines(), "updated bandwidth usage").size() == kUsers; },
        std::chrono::seconds(30)));
    for (int user = 0; user < kUsers; ++user) {
        EXPECT_EQ(redis.Cli({"HGET", "proxy_daily_quota_left", KeyOf(user)}), "99");
        EXPECT_EQ(redis.Cli({"HGET", "proxy_quota_left", KeyOf(user)}), "199");
    }
    EXPECT_THAT(WithMessage(log.Lines(), "failed to update bandwidth"), IsEmpty());
    EXPECT_THAT(WithMessage(log.Lines(), "unsettled usage"), IsEmpty());
}

// A store that takes the commands and never answers a charge.
testing::FakeRedis::Script neverAnswering() {
    return [](const std::vector<std::string>& command,
              int) -> std::optional<testing::FakeRedis::Action> {
        if (command[0] == "HELLO") return std::nullopt;
        return testing::FakeRedis::Action{};
    };
}

// The usage named in "unsettled usage" lines among `lines`, in MiB.
double namedUsage(const std::vector<std::string>& lines) {
    double named = 0;
    for (const std::string& line : WithMessage(lines, "unsettled usage")) named += usageOf(line);
    return named;
}

// A Manager over the in-memory proxy API with latency, running its accounting loop, for stops.
class StopTest : public ::testing::Test {
protected:
    static constexpr int kUsers = 1500;

    // A journal at `journalPath` unless it is empty.
    void start(const std::string& storeAddress, const std::string& journalPath = "") {
        client_ = storage::NewRedis(
                      {.Endpoint = storeAddress, .Password = "", .Proxy = "", .Journal = ""},
                      log_.Logger())
                      .value();
        repo_ = std::make_shared<repository::Repository>(repository::NewRepository(client_));
        auto proxy = std::make_unique<FakeProxyApi>(std::chrono::microseconds(300));
        proxy_ = proxy.get();
        // One small batch at a time: a stalled store holds few charges, the rest wait in hand.
        manager_ = std::make_unique<Manager>(
            TestConfig(), log_.Logger(), repo_, std::chrono::milliseconds(20), std::move(proxy),
            ManagerOptions{.journal = *OpenUsageJournal(journalPath, *log_.Logger()),
                           .charging = {.workers = 2, .batch = 16}});
        for (int user = 0; user < kUsers; ++user) {
            const std::string uuid = *repo_->VLess->GetUUIDByKey(KeyOf(user));
            repo_->VLess->AddUser(uuid);
            proxy_->AddTraffic(UserEmail(uuid, *TestConfig()), kMebibyte);
        }
    }

    // Stops the accounting from another thread when the cycle's add for the `nth` user goes out.
    // Adds go out from whichever thread frees a place in the window, and quota removals from
    // the charger's threads: only adds count, on a shared counter.
    void stopAtAdd(int nth, std::chrono::milliseconds within) {
        endAtAdd(nth, [this, within] { manager_->Stop(std::chrono::steady_clock::now() + within); });
    }

    // Ends the accounting with `end` from another thread when the cycle's add for the `nth`
    // user goes out.
    void endAtAdd(int nth, std::function<void()> end) {
        proxy_->beforeAlter = [this, nth, end, adds = std::make_shared<std::atomic<int>>(0)](
                                  const xray::app::proxyman::command::AlterInboundRequest&
                                      request) {
            if (request.operation().type() != "xray.app.proxyman.command.AddUserOperation") return;
            if (++*adds != nth) return;
            std::lock_guard guard(stopperLock_);
            stopper_ = std::jthread([this, end] {
                end();
                stopped_ = true;
            });
        };
    }

    // Waits until the stop has returned.
    bool waitForTheStop() {
        if (!testing::Eventually([this] { return stopped_.load(); }, std::chrono::seconds(60))) {
            return false;
        }
        // The stop may be over before the thread that makes it is stored.
        std::lock_guard guard(stopperLock_);
        stopper_.join();
        return true;
    }

    // Mebibytes of traffic read from the proxy so far.
    double readFromProxy() const {
        return static_cast<double>(2 * kUsers * kMebibyte - proxy_->UnreadBytes()) / kMebibyte;
    }

    testing::CapturedLog log_{"debug"};
    std::shared_ptr<storage::Client> client_;
    std::shared_ptr<repository::Repository> repo_;
    FakeProxyApi* proxy_ = nullptr;  // owned by the manager
    std::unique_ptr<Manager> manager_;
    std::atomic<bool> stopped_ = false;
    std::mutex stopperLock_;
    std::jthread stopper_;
};

TEST_F(StopTest, AStopDuringACycleChargesWhatWasReadAndReadsNoMore) {
    testing::RedisServer redis;
    start(redis.Address());
    stopAtAdd(300, std::chrono::seconds(30));
    std::jthread accounting([this] { manager_->CollectBandwidth(); });
    ASSERT_TRUE(waitForTheStop());
    accounting.join();  // the stop ends the loop

    double charged = 0;
    auto totals = storage::ReplyPairs(client_->Do({"HGETALL", "proxy_quota_left"}));
    ASSERT_TRUE(totals.has_value());
    for (const auto& [key, total] : *totals) charged -= std::stod(total);
    EXPECT_GT(charged, 0);
    EXPECT_EQ(charged, readFromProxy());
    // Counters of users the cycle had not reached stay in the proxy for later.
    EXPECT_GT(proxy_->UnreadBytes(), 0);
    EXPECT_THAT(WithMessage(log_.Lines(), "unsettled usage"), SizeIs(0));
}

TEST_F(StopTest, WhatCannotReachAStalledStoreIsNamedUserByUser) {
    // Ended after the store, which lets it finish.
    std::jthread accounting;
    testing::FakeRedis store(neverAnswering());
    start(store.Address());
    stopAtAdd(300, std::chrono::milliseconds(500));
    accounting = std::jthread([this] { manager_->CollectBandwidth(); });
    ASSERT_TRUE(waitForTheStop());

    const std::vector<std::string> unsettled = WithMessage(log_.Lines(), "unsettled usage");
    double named = 0;
    std::set<std::string> users;
    for (const std::string& line : unsettled) {
        EXPECT_THAT(line, HasSubstr("\"level\":\"ERROR\""));
        named += usageOf(line);
        users.insert(uuidOf(line));
    }
    EXPECT_EQ(users.size(), unsettled.size());  // one line per user
    EXPECT_EQ(named, readFromProxy());
    EXPECT_GT(store.Count("EVAL"), 0);
}

TEST_F(StopTest, AnExitDuringACycleReadsNoMoreAndNamesAllItRead) {
    std::jthread accounting;
    testing::FakeRedis store(neverAnswering());
    start(store.Address());
    // As the listener ends the process when its subscription breaks.
    endAtAdd(300, [this] { manager_->Abandon(); });
    accounting = std::jthread([this] { manager_->CollectBandwidth(); });
    ASSERT_TRUE(waitForTheStop());
    const double readAtTheExit = readFromProxy();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // No counter is read and reset once the ledger is closed: all that was read is named.
    EXPECT_EQ(readFromProxy(), readAtTheExit);
    EXPECT_EQ(namedUsage(log_.Lines()), readAtTheExit);
    manager_->Stop(std::chrono::steady_clock::now());
}

TEST_F(StopTest, UsageOfUnknownFateInTheJournalIsNamedBeforeAnyUserIsRegistered) {
    journal::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    // Sent by an earlier version, with no identity to ask the store by.
    journal::WriteFile(path, journal::JournalWithoutIdentities({{1, "u1", "k1", 4}}, {1}));
    testing::RedisServer redis;
    start(redis.Address(), path);
    // Named as the Manager is made: a stop or a kill during registration cannot lose it.
    const std::vector<std::string> named = WithMessage(log_.Lines(), "unsettled usage");
    ASSERT_THAT(named, SizeIs(1));
    EXPECT_EQ(usageOf(named[0]), 4);
    manager_.reset();
    start(redis.Address(), path);
    EXPECT_THAT(WithMessage(log_.Lines(), "unsettled usage"), SizeIs(1));
}

TEST_F(StopTest, WithAJournalNothingReadIsLostAcrossARestart) {
    journal::TempDirectory directory;
    const std::string journal = directory.File("usage.journal");
    double read = 0;
    {
        // The first run stops while its charges wait on a store that never answers.
        std::jthread accounting;
        testing::FakeRedis stalled(neverAnswering());
        start(stalled.Address(), journal);
        stopAtAdd(300, std::chrono::milliseconds(500));
        accounting = std::jthread([this] { manager_->CollectBandwidth(); });
        ASSERT_TRUE(waitForTheStop());
        read = readFromProxy();
        EXPECT_THAT(WithMessage(log_.Lines(), "unsettled usage"), SizeIs(0));
        const auto kept = WithMessage(log_.Lines(), "usage kept in the journal for the next start");
        ASSERT_THAT(kept, SizeIs(1));
        EXPECT_THAT(kept[0], HasSubstr("\"users\":"));
        stalled.Stop();
        accounting.join();
        manager_.reset();  // lets go of the journal
    }
    // The next start, with a store that answers, before its first cycle.
    const std::size_t before = log_.Lines().size();
    testing::RedisServer redis;
    start(redis.Address(), journal);
    std::jthread accounting([this] { manager_->CollectBandwidth(); });
    manager_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    accounting.join();

    std::vector<std::string> lines = log_.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    const double named = namedUsage(lines);
    double charged = 0;
    auto daily = storage::ReplyPairs(client_->Do({"HGETALL", "proxy_daily_quota_left"}));
    auto total = storage::ReplyPairs(client_->Do({"HGETALL", "proxy_quota_left"}));
    ASSERT_TRUE(daily && total);
    EXPECT_EQ(*daily, *total);  // both counters of every user alike
    for (const auto& [key, left] : *total) charged -= std::stod(left);
    // The batches the stalled store may have taken are sent again under their identities:
    // everything read is charged, once, and nothing is named.
    EXPECT_EQ(named, 0);
    EXPECT_EQ(charged, read);
}

}  // namespace
}  // namespace skerro::delivery::vless
