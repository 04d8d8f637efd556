// Whole cycles over many users against a real redis-server: every user charged exactly once with
// exact values across many batches, and a stop in the middle of a cycle that charges what was
// read and names what could not reach the store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "delivery/vless/accounting/reset/charge_order.h"
#include "delivery/vless/accounting/journal_opening.h"
#include "delivery/vless/proxy/requests.h"
#include "storage/reply.h"
#include "tests/journal/journal_steps.h"
#include "tests/journal/test_files.h"
#include "tests/storage/captured_log.h"
#include "tests/storage/fake_redis.h"
#include "tests/support/delivery_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/temp_directory.h"
#include "tests/support/users.h"
#include "xray/app/proxyman/command/command.pb.h"

namespace skerro::delivery::vless {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kMebibyte;
using testing::LogField;
using ::testing::SizeIs;
using testing::UserKey;
using testing::UserUUID;
using testing::WithMessage;

constexpr std::int64_t kKibibyte = 1024;

// The "usage" of a logged line.
double usageOf(const std::string& line) { return std::stod(LogField(line, "usage").value()); }

TEST(CycleTest, ManyUsersAreEachChargedOnceWithExactValues) {
    constexpr int kUsers = 600;
    testing::CapturedLog log("debug");
    // Small batches, so that the users are spread over many pipelines and workers.
    testing::DeliveryRig rig(
        log.Logger(),
        {.proxy = testing::DeliveryRig::Proxy::kStandin,
         .manager = {
             .charging = {.workers = 3, .batch = 7, .linger = std::chrono::milliseconds(1)}}});
    storage::Client& client = *rig.Client();
    Manager& manager = *rig.Manager();
    testing::InProcessXrayStandin& xray = rig.Standin();

    std::vector<std::string> uuids;
    for (int user = 0; user < kUsers; ++user) {
        ASSERT_TRUE(client.Do({"HSET", "proxy_daily_quota_left", UserKey(user), "1000000"}));
        ASSERT_TRUE(client.Do({"HSET", "proxy_quota_left", UserKey(user), "2000000"}));
        uuids.push_back(UserUUID(user));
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
            storage::ReplyText(client.Do({"HGET", "proxy_daily_quota_left", UserKey(user)}));
        auto total = storage::ReplyText(client.Do({"HGET", "proxy_quota_left", UserKey(user)}));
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
    testing::CapturedLog log("debug");
    testing::DeliveryRig rig(log.Logger(),
                             {.relayed = true, .proxy = testing::DeliveryRig::Proxy::kStandin});
    testing::RedisServer& redis = rig.Redis();
    testing::Relay& relay = rig.StoreRelay();
    Manager& manager = *rig.Manager();
    testing::InProcessXrayStandin& xray = rig.Standin();
    std::vector<std::string> uuids;
    for (int user = 0; user < kUsers; ++user) {
        redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(user), "100"});
        redis.Cli({"HSET", "proxy_quota_left", UserKey(user), "200"});
        uuids.push_back(UserUUID(user));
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
        EXPECT_EQ(redis.Cli({"HGET", "proxy_daily_quota_left", UserKey(user)}), "99");
        EXPECT_EQ(redis.Cli({"HGET", "proxy_quota_left", UserKey(user)}), "199");
    }
    EXPECT_THAT(WithMessage(log.Lines(), "failed to update bandwidth"), IsEmpty());
    EXPECT_THAT(WithMessage(log.Lines(), "unsettled usage"), IsEmpty());
}

TEST(CycleTest, ABrokenTotalCounterLeavesTheUsageCarriedAndTheDailyQuotaInForce) {
    struct Case {
        const char* name;
        std::string daily;  // the user's daily quota left before the cycle
        bool removed;
    };
    // 2 MiB of traffic (1 MiB each way) against the daily quota left.
    const std::vector<Case> cases = {
        {"used up by this cycle's usage", "1.5", true},
        {"used up exactly", "2", true},
        {"left after it", "2.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CapturedLog log("debug");
        testing::DeliveryRig rig(log.Logger(), {});
        testing::RedisServer& redis = rig.Redis();
        Manager& manager = *rig.Manager();
        const std::string uuid = UserUUID(0);
        redis.Cli({"HSET", "proxy_daily_quota_left", UserKey(0), c.daily});
        redis.Cli({"HSET", "proxy_quota_left", UserKey(0), "not a number"});
        ASSERT_TRUE(manager.AddUser(uuid).has_value());
        rig.Fake().AddTraffic(UserEmail(uuid, rig.Config()), kMebibyte);
        manager.RunCycle();

        // Charged in neither counter, and named.
        const std::vector<std::string> failed =
            WithMessage(log.Lines(), "failed to update bandwidth");
        ASSERT_THAT(failed, SizeIs(1));
        EXPECT_EQ(usageOf(failed[0]), 2);
        EXPECT_EQ(redis.Cli({"HGET", "proxy_daily_quota_left", UserKey(0)}), c.daily);
        EXPECT_EQ(redis.Cli({"HGET", "proxy_quota_left", UserKey(0)}), "not a number");
        EXPECT_THAT(WithMessage(log.Lines(), "bandwidth allotted limit reached, removing user..."),
                    SizeIs(c.removed ? 1 : 0));
        EXPECT_EQ(rig.Repo()->VLess->HasUser(uuid), !c.removed);

        // Still carried: once mended, the next cycle charges it.
        redis.Cli({"HSET", "proxy_quota_left", UserKey(0), "100"});
        manager.RunCycle();
        EXPECT_EQ(redis.Cli({"HGET", "proxy_quota_left", UserKey(0)}), "98");
    }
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

    // A Manager over the store at `storeAddress`, or a redis-server of the rig's own, and a
    // journal at `journalPath` unless it is empty. A Manager made earlier is let go first: it
    // holds the journal.
    void start(const std::string& storeAddress = "", const std::string& journalPath = "") {
        rig_.reset();
        // One small batch at a time: a stalled store holds few charges, the rest wait in hand.
        rig_.emplace(log_.Logger(),
                     testing::DeliveryRig::Options{
                         .store = storeAddress,
                         .latency = std::chrono::microseconds(300),
                         .cycle = std::chrono::milliseconds(20),
                         .manager = {.journal = *OpenUsageJournal(journalPath, *log_.Logger()),
                                     .charging = {.workers = 2, .batch = 16}}});
        for (int user = 0; user < kUsers; ++user) {
            const std::string uuid = UserUUID(user);
            rig_->Repo()->VLess->AddUser(uuid);
            rig_->Fake().AddTraffic(UserEmail(uuid, rig_->Config()), kMebibyte);
        }
    }

    Manager& manager() { return *rig_->Manager(); }
    FakeProxyApi& proxy() const { return rig_->Fake(); }

    // Starts the accounting loop and returns once the cycle's add for the `nth` user goes out,
    // the cycle going on meanwhile: the moment to end the accounting from this thread, the one
    // that started it. False when no such add goes out. Adds go out from whichever thread frees a
    // place in the window, and quota removals from the charger's threads: only adds count, on a
    // shared counter.
    bool collectUntilAdd(int nth) {
        auto reached = std::make_shared<std::promise<void>>();
        std::future<void> add = reached->get_future();
        proxy().beforeAlter =
            [nth, reached, adds = std::make_shared<std::atomic<int>>(0)](
                const xray::app::proxyman::command::AlterInboundRequest& request) {
                if (request.operation().type() != "xray.app.proxyman.command.AddUserOperation")
                    return;
                if (++*adds == nth) reached->set_value();
            };
        manager().CollectBandwidth();
        return add.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }

    // Stops the accounting, letting the charges of what was read reach the store for `within`.
    void stopWithin(std::chrono::milliseconds within) {
        manager().Stop(std::chrono::steady_clock::now() + within);
    }

    // Mebibytes of traffic read from the proxy so far.
    double readFromProxy() const {
        return static_cast<double>(2 * kUsers * kMebibyte - proxy().UnreadBytes()) / kMebibyte;
    }

    testing::CapturedLog log_{"debug"};
    std::optional<testing::DeliveryRig> rig_;
};

TEST_F(StopTest, AStopDuringACycleChargesWhatWasReadAndReadsNoMore) {
    start();
    ASSERT_TRUE(collectUntilAdd(300));
    stopWithin(std::chrono::seconds(30));

    double charged = 0;
    auto totals = storage::ReplyPairs(rig_->Client()->Do({"HGETALL", "proxy_quota_left"}));
    ASSERT_TRUE(totals.has_value());
    for (const auto& [key, total] : *totals) charged -= std::stod(total);
    EXPECT_GT(charged, 0);
    EXPECT_EQ(charged, readFromProxy());
    // Counters of users the cycle had not reached stay in the proxy for later.
    EXPECT_GT(proxy().UnreadBytes(), 0);
    EXPECT_THAT(WithMessage(log_.Lines(), "unsettled usage"), SizeIs(0));
}

TEST_F(StopTest, WhatCannotReachAStalledStoreIsNamedUserByUser) {
    testing::FakeRedis store(neverAnswering());
    start(store.Address());
    ASSERT_TRUE(collectUntilAdd(300));
    stopWithin(std::chrono::milliseconds(500));

    const std::vector<std::string> unsettled = WithMessage(log_.Lines(), "unsettled usage");
    double named = 0;
    std::set<std::string> users;
    for (const std::string& line : unsettled) {
        EXPECT_THAT(line, HasSubstr("\"level\":\"ERROR\""));
        named += usageOf(line);
        users.insert(LogField(line, "uuid").value());
    }
    EXPECT_EQ(users.size(), unsettled.size());  // one line per user
    EXPECT_EQ(named, readFromProxy());
    EXPECT_GT(store.Count("EVAL"), 0);
}

TEST_F(StopTest, AnExitDuringACycleReadsNoMoreAndNamesAllItRead) {
    testing::FakeRedis store(neverAnswering());
    start(store.Address());
    ASSERT_TRUE(collectUntilAdd(300));
    // As the listener ends the process when its subscription breaks.
    manager().Abandon();
    const double readAtTheExit = readFromProxy();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // No counter is read and reset once the ledger is closed: all that was read is named.
    EXPECT_EQ(readFromProxy(), readAtTheExit);
    EXPECT_EQ(namedUsage(log_.Lines()), readAtTheExit);
    manager().Stop(std::chrono::steady_clock::now());
}

TEST_F(StopTest, UsageOfUnknownFateInTheJournalIsNamedBeforeAnyUserIsRegistered) {
    testing::TempDirectory directory;
    const std::string path = directory.File("usage.journal");
    // Its fate hidden by damage to the journal: it may have been charged.
    journal::WriteFile(path, journal::JournalWithDoubt({{1, "u1", "k1", 4}}, {1}));
    testing::RedisServer redis;
    start(redis.Address(), path);
    // Named as the Manager is made: a stop or a kill during registration cannot lose it.
    const std::vector<std::string> named = WithMessage(log_.Lines(), "unsettled usage");
    ASSERT_THAT(named, SizeIs(1));
    EXPECT_EQ(usageOf(named[0]), 4);
    start(redis.Address(), path);
    EXPECT_THAT(WithMessage(log_.Lines(), "unsettled usage"), SizeIs(1));
}

TEST_F(StopTest, AJournalBatchIsSentAgainOnlyWhileItsMarkSurelyLives) {
    struct Case {
        const char* name;
        std::int64_t sentAgo;  // seconds before now that the journal says it was sent
        bool sentAgain;        // else given up and named
    };
    const std::vector<Case> cases = {
        {"a minute ago", 60, true},
        {"23 hours ago", 23 * 3600 + 60, false},
        // The clock was set back since: its age cannot be told.
        {"ahead of the clock", -3600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDirectory directory;
        const std::string path = directory.File("usage.journal");
        {
            std::unique_ptr<journal::UsageJournal> written = journal::MustOpen(path);
            ASSERT_TRUE(written);
            journal::Must(written->Read(1, "u1", "k1", 4, {}));
            journal::Must(written->Sent(std::vector<std::uint64_t>{1}, journal::BatchId(7) + ":0",
                                        SecondsSinceEpoch() - c.sentAgo));
        }
        testing::RedisServer redis;
        redis.Cli({"HSET", "proxy_daily_quota_left", "k1", "10"});
        const std::size_t before = log_.Lines().size();
        const auto lines = [&](std::string_view message) {
            const std::vector<std::string> all = log_.Lines();
            return WithMessage(std::vector<std::string>(
                                   all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                               message);
        };
        start(redis.Address(), path);
        const std::vector<std::string> named = lines("unsettled usage");
        if (c.sentAgain) {
            EXPECT_THAT(named, IsEmpty());
            EXPECT_THAT(lines("sending charges again"), SizeIs(1));
            EXPECT_TRUE(testing::Eventually(
                [&] {
                    return redis.Cli({"HGET", "proxy_daily_quota_left", "k1"}) == "6";
                },
                std::chrono::seconds(10)));
        } else {
            ASSERT_THAT(named, SizeIs(1));
            EXPECT_EQ(usageOf(named[0]), 4);
            EXPECT_THAT(lines("sending charges again"), IsEmpty());
            EXPECT_EQ(redis.Cli({"HGET", "proxy_daily_quota_left", "k1"}), "10");
        }
        rig_.reset();
    }
}

TEST_F(StopTest, WithAJournalNothingReadIsLostAcrossARestart) {
    testing::TempDirectory directory;
    const std::string journal = directory.File("usage.journal");
    double read = 0;
    {
        // The first run stops while its charges wait on a store that never answers.
        testing::FakeRedis stalled(neverAnswering());
        start(stalled.Address(), journal);
        ASSERT_TRUE(collectUntilAdd(300));
        stopWithin(std::chrono::milliseconds(500));
        read = readFromProxy();
        EXPECT_THAT(WithMessage(log_.Lines(), "unsettled usage"), SizeIs(0));
        const auto kept = WithMessage(log_.Lines(), "usage kept in the journal for the next start");
        ASSERT_THAT(kept, SizeIs(1));
        EXPECT_THAT(kept[0], HasSubstr("\"users\":"));
        // The loop's last try for what is still to be charged ends with the store; then the
        // Manager lets go of the journal.
        stalled.Stop();
        rig_.reset();
    }
    // The next start, with a store that answers, before its first cycle.
    const std::size_t before = log_.Lines().size();
    start("", journal);
    manager().CollectBandwidth();
    stopWithin(std::chrono::seconds(30));

    std::vector<std::string> lines = log_.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    const double named = namedUsage(lines);
    double charged = 0;
    auto daily = storage::ReplyPairs(rig_->Client()->Do({"HGETALL", "proxy_daily_quota_left"}));
    auto total = storage::ReplyPairs(rig_->Client()->Do({"HGETALL", "proxy_quota_left"}));
    ASSERT_TRUE(daily && total);
    // Both counters of every user alike, in whatever order the store lists them.
    using ByKey = std::map<std::string, std::string>;
    EXPECT_EQ(ByKey(daily->begin(), daily->end()), ByKey(total->begin(), total->end()));
    for (const auto& [key, left] : *total) charged -= std::stod(left);
    // The batches the stalled store may have taken are sent again under their identities:
    // everything read is charged, once, and nothing is named.
    EXPECT_EQ(named, 0);
    EXPECT_EQ(charged, read);
}

}  // namespace
}  // namespace skerro::delivery::vless
