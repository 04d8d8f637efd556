// The store client following its master as it moves (a master, a replica and three Sentinels on
// loopback): a failover under load, a master that stops answering while the Sentinels fail over,
// and a Sentinel that keeps naming the old master. The old master is left a master where that
// matters (its SLAVEOF renamed), as when it is cut off from the Sentinels but not from the client:
// only the Sentinels' word can move the client off it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "storage/redis.h"
#include "tests/storage/captured_log.h"
#include "tests/storage/fake_redis.h"
#include "tests/support/store_clients.h"
#include "tests/support/log_lines.h"
#include "tests/support/sentinel_group.h"

namespace skerro::storage {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::AllOf;
using testing::CapturedLog;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JsonText;
using testing::SentinelGroup;
using ::testing::SizeIs;
using testing::WithMessage;

const SentinelGroup::Options kNeverDemoted{
    .firstMasterConfig = {"rename-command SLAVEOF \"\"", "rename-command REPLICAOF \"\""}};

std::shared_ptr<Client> sentinelClient(const CapturedLog& log, std::vector<std::string> sentinels,
                                       SentinelDisagreementObserver observer = {},
                                       std::string replicaTimeout = "1s") {
    return testing::SentinelClient(log.Logger(), {.sentinels = std::move(sentinels),
                                                  .replicaTimeout = std::move(replicaTimeout),
                                                  .disagreement = std::move(observer)});
}

std::set<std::string> members(const testing::RedisServer& server, const std::string& key) {
    std::set<std::string> found;
    std::istringstream lines(server.Cli({"SMEMBERS", key}));
    for (std::string line; std::getline(lines, line);) found.insert(line);
    return found;
}

// Writers that add numbered members to the set "writes" through the client, each write a
// command that may be repeated, and note when each was acknowledged, and, when `replicated`
// (the write followed by WAIT), by how many replicas.
class Load {
public:
    struct Write {
        std::string member;
        Clock::time_point done;
        int replicas = 0;
    };

    Load(Client& client, int writers, bool replicated = false) {
        for (int n = 0; n < writers; ++n) {
            threads_.emplace_back([this, &client, replicated](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    const std::string member = std::to_string(next_++);
                    const std::string_view add[] = {"SADD", "writes", member};
                    Status added;
                    int replicas = 0;
                    if (replicated) {
                        auto written = client.DoReplicated(add, Repeat::kSafe);
                        if (written) {
                            replicas = written->acknowledged;
                        } else {
                            added = std::unexpected(written.error());
                        }
                    } else if (auto written = client.Do(add); !written) {
                        added = std::unexpected(written.error());
                    }
                    std::lock_guard guard(lock_);
                    if (added) {
                        written_.push_back({member, Clock::now(), replicas});
                    } else {
                        failures_.push_back(added.error().message);
                    }
                }
            });
        }
    }
    void Stop() {
        for (auto& thread : threads_) thread.request_stop();
        threads_.clear();
    }
    std::vector<Write> Written() const {
        std::lock_guard guard(lock_);
        return written_;
    }
    std::vector<std::string> Failures() const {
        std::lock_guard guard(lock_);
        return failures_;
    }

private:
    std::atomic<int> next_{0};
    mutable std::mutex lock_;
    std::vector<Write> written_;
    std::vector<std::string> failures_;
    std::vector<std::jthread> threads_;  // last: they stop before the rest goes
};

// The time at which a subscriber on a Sentinel heard "+switch-master".
class SwitchHeard {
public:
    explicit SwitchHeard(const std::string& sentinel)
        : subscription_(testing::DirectClient(sentinel)->Subscribe("+switch-master")),
          waiter_([this] {
              if (subscription_->Receive()) heard_ = Clock::now();
          }) {}
    bool Subscribed() const { return subscription_->Subscribed(); }
    Clock::time_point At() {
        waiter_.join();
        return heard_;
    }

private:
    std::unique_ptr<PubSub> subscription_;
    Clock::time_point heard_{};
    std::thread waiter_;
};

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

TEST(SentinelMove, FollowsAFailoverUnderLoadWithoutWaitingForTheOldMasterToBeDemoted) {
    SentinelGroup group(kNeverDemoted);
    CapturedLog log;
    auto client = sentinelClient(log, group.SentinelAddresses());
    ASSERT_TRUE(client->Do({"PING"}).has_value());
    testing::RedisServer& old = group.Master();
    SwitchHeard heard(group.SentinelAddresses()[0]);
    ASSERT_TRUE(heard.Subscribed());
    Load load(*client, 4);
    std::this_thread::sleep_for(300ms);

    group.Failover();
    const Clock::time_point switched = heard.At();
    testing::RedisServer& next = group.Master();
    // The client is on the new master once writes go on landing there.
    const std::size_t before = load.Written().size();
    ASSERT_TRUE(Eventually(
        [&] {
            auto written = load.Written();
            return written.size() > before + 100 &&
                   members(next, "writes").contains(written.back().member);
        },
        30s));
    load.Stop();

    // The writes that the old master acknowledged after the promotion are lost with it: the
    // last of them tells when the client left it.
    const std::set<std::string> kept = members(next, "writes");
    std::optional<Clock::time_point> lastOnOld;
    int lostAfterSwitch = 0;
    for (const Load::Write& write : load.Written()) {
        if (kept.contains(write.member)) continue;
        lastOnOld = std::max(lastOnOld.value_or(write.done), write.done);
        if (write.done > switched) ++lostAfterSwitch;
    }
    std::cout << "last write on the old master: "
              << (lastOnOld ? std::to_string(millisecondsBetween(switched, *lastOnOld)) + " ms"
                            : std::string("none"))
              << " after +switch-master (negative: before); writes it took after the switch: "
              << lostAfterSwitch << '\n';
    EXPECT_EQ(old.Cli({"ROLE"}).substr(0, 6), "master");
    EXPECT_THAT(load.Failures(), IsEmpty());
    auto found = WithMessage(log.Lines(), "store master found");
    ASSERT_THAT(found, SizeIs(2));
    EXPECT_THAT(found[1], AllOf(HasSubstr(JsonText("address", next.Address())),
                                HasSubstr(JsonText("previous", old.Address()))));
    // Each new master has its settings checked: neither keeps an append-only file.
    EXPECT_THAT(
        WithMessage(log.Lines(), "store keeps no append-only file: a crash loses recent charges"),
        ElementsAre(HasSubstr(JsonText("address", old.Address())),
                    HasSubstr(JsonText("address", next.Address()))));
}

TEST(SentinelMove, EndsWhatWaitsOnAStoppedMasterAndUsesNoConnectionMadeMeanwhile) {
    SentinelGroup group;
    CapturedLog log;
    // The new master has no replica: each write waits this long for one there.
    auto client = sentinelClient(log, group.SentinelAddresses(), {}, "20ms");
    ASSERT_TRUE(client->Do({"PING"}).has_value());
    testing::RedisServer& old = group.Master();
    Load load(*client, 4, /*replicated=*/true);
    std::this_thread::sleep_for(300ms);

    // Commands in flight, and connections opened while it stands still (the Sentinels name it
    // until they fail over), wait on it.
    old.Signal(SIGSTOP);
    const std::size_t atStop = load.Written().size();
    group.AwaitFailover();
    const Clock::time_point failedOver = Clock::now();
    testing::RedisServer& next = group.Master();
    ASSERT_TRUE(Eventually([&] { return load.Written().size() > atStop + 100; }, 30s))
        << "nothing acknowledged since the master stopped";
    old.Signal(SIGCONT);
    load.Stop();

    // Every write acknowledged by a replica, or after the failover (when only the new master can
    // answer), is on the new master: those in flight at the stop were sent again there. One that
    // only the old master took before it stopped may have gone with it.
    const std::set<std::string> kept = members(next, "writes");
    int lost = 0;
    int checked = 0;
    for (const Load::Write& write : load.Written()) {
        if (write.replicas == 0 && write.done < failedOver) continue;
        ++checked;
        lost += kept.contains(write.member) ? 0 : 1;
    }
    EXPECT_GT(checked, 100);
    EXPECT_EQ(lost, 0);
    EXPECT_THAT(load.Failures(), IsEmpty());
    // The master was found twice: at first, and on the move. A connection made to the stopped
    // master would have been found there again after SIGCONT.
    auto found = WithMessage(log.Lines(), "store master found");
    ASSERT_THAT(found, SizeIs(2));
    EXPECT_THAT(found[1], AllOf(HasSubstr(JsonText("address", next.Address())),
                                HasSubstr(JsonText("previous", old.Address()))));
}

// A Sentinel that does not hear of the failover (cut off with the old master) and keeps naming
// it under the old epoch, listed first.
TEST(SentinelMove, AStaleSentinelListedFirstDoesNotKeepTheClientOnTheOldMaster) {
    SentinelGroup group(kNeverDemoted);
    testing::RedisServer& old = group.Master();
    testing::FakeRedis stale(testing::FakeRedis::StaleSentinel(old.Port()));
    std::vector<std::string> sentinels = group.SentinelAddresses();
    sentinels.insert(sentinels.begin(), stale.Address());
    CapturedLog log;
    std::mutex toldLock;
    std::vector<std::optional<std::string>> told;
    auto client = sentinelClient(log, sentinels, [&](std::optional<std::string> reason) {
        std::lock_guard guard(toldLock);
        told.push_back(std::move(reason));
    });
    ASSERT_TRUE(client->Do({"SET", "probe", "before"}).has_value());
    EXPECT_EQ(old.Cli({"GET", "probe"}), "before");

    group.Failover();
    testing::RedisServer& next = group.Master();
    int n = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            const std::string value = "after " + std::to_string(++n);
            return client->Do({"SET", "probe", value}).has_value() &&
                   next.Cli({"GET", "probe"}) == value;
        },
        30s));

    // Told once the disagreement has lasted past the grace.
    ASSERT_TRUE(
        Eventually([&] { return !WithMessage(log.Lines(), "store sentinel disagrees").empty(); },
                   kSentinelDisagreementGrace + 10s));
    auto disagrees = WithMessage(log.Lines(), "store sentinel disagrees");
    ASSERT_THAT(disagrees, SizeIs(1));
    EXPECT_THAT(disagrees[0], AllOf(HasSubstr("\"level\":\"ERROR\""),
                                    HasSubstr(JsonText("sentinel", stale.Address())),
                                    HasSubstr(JsonText("names", old.Address())),
                                    HasSubstr(JsonText("master", next.Address()))));
    {
        std::lock_guard guard(toldLock);
        ASSERT_THAT(told, SizeIs(1));
        ASSERT_TRUE(told[0].has_value());
        EXPECT_EQ(*told[0], "store sentinel " + stale.Address() + " names " + old.Address() +
                                " as the master");
    }
    // Once per disagreement, however long it lasts; writes stay on the new master.
    std::this_thread::sleep_for(2 * kSentinelWatchPeriod);
    EXPECT_THAT(WithMessage(log.Lines(), "store sentinel disagrees"), SizeIs(1));
    ASSERT_TRUE(client->Do({"SET", "probe", "last"}).has_value());
    EXPECT_EQ(next.Cli({"GET", "probe"}), "last");
    EXPECT_NE(old.Cli({"GET", "probe"}), "last");
}

}  // namespace
}  // namespace skerro::storage
