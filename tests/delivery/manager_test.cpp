// The Manager against a real redis-server and the proxy-API stand-in: what reaches the proxy,
// what is charged to the store, and what is logged.

#include "delivery/vless/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "delivery/vless/proxy/requests.h"
#include "tests/storage/captured_log.h"
#include "tests/support/delivery_rig.h"
#include "tests/support/users.h"
#include "xray/app/proxyman/command/command.pb.h"
#include "xray/app/stats/command/command.pb.h"
#include "xray/proxy/vless/account.pb.h"

namespace skerro::delivery::vless {
namespace {

using testing::CapturedLog;
using testing::DeliveryRig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::InProcessXrayStandin;
using ::testing::IsEmpty;
using testing::RecordedCall;

namespace command = xray::app::proxyman::command;

// One user in three forms: the UUID as the Manager takes it, the same without dashes as the field
// in the store's hashes, and the email the proxy knows it by.
const std::string kUuid = "01234567-89ab-cdef-0123-456789abcdef";
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kEmail = kUuid + "@nuvlat";

// The settings of the Manager under test, with `flow` and `inbound`, and the proxy's API at
// `endpoint`.
std::shared_ptr<const Config> configWith(const std::string& endpoint,
                                         const std::string& flow = "xtls-rprx-direct",
                                         const std::string& inbound = "vless-inbound") {
    // The identifier is what follows the @ in the email, so kEmail holds only while it stays
    // "nuvlat".
    return std::make_shared<Config>(Config{.Flow = flow,
                                           .Inbound = inbound,
                                           .Endpoint = endpoint,
                                           .Identifier = "nuvlat",
                                           .Encryption = "none"});
}

class ManagerTest : public ::testing::Test {
protected:
    // Another Manager over the same store, made as the daemon makes its one.
    std::shared_ptr<Manager> managerFor(const std::string& endpoint,
                                        const std::string& flow = "xtls-rprx-direct",
                                        const std::string& inbound = "vless-inbound") {
        // It shares repo_ and the log with manager_, so a user activated through either Manager is
        // in the same active set.
        return *NewManager(configWith(endpoint, flow, inbound), log_.Logger(), repo_, "1h");
    }

    std::string cli(const std::vector<std::string>& args) { return rig_.Redis().Cli(args); }

    // The calls of one method, with the request bytes as received.
    std::vector<RecordedCall> calls(const std::string& method) const {
        // Matches a part of the full method path, so "AlterInbound" finds both adds and removals;
        // they stay in the order in which Calls() lists them.
        std::vector<RecordedCall> found;
        for (const RecordedCall& call : xray_.Calls()) {
            if (call.method.find(method) != std::string::npos) found.push_back(call);
        }
        return found;
    }

    // The users in the proxy's inbound, which can differ from the active set that repo_ holds.
    std::vector<std::string> emails() const {
        std::vector<std::string> found;
        for (const auto& user : xray_.Users()) found.push_back(user.email);
        return found;
    }

    // The order of these members matters: rig_ is built with the logger of log_, and the
    // references below are bound to what rig_ owns.
    CapturedLog log_{"debug"};
    DeliveryRig rig_{log_.Logger(),
                     {.proxy = DeliveryRig::Proxy::kStandin, .config = configWith("")}};
    InProcessXrayStandin& xray_ = rig_.Standin();
    const std::shared_ptr<repository::Repository>& repo_ = rig_.Repo();
    const std::shared_ptr<Manager>& manager_ = rig_.Manager();
};

TEST_F(ManagerTest, AddAndRemoveSendExactlyTheOperations) {
    // Made with an empty flow, unlike manager_, to show that no default takes the place of the
    // empty setting.
    auto manager = managerFor(xray_.Address(), "");
    ASSERT_TRUE(manager->AddUser(kUuid).has_value());
    ASSERT_TRUE(manager->RemoveUser(kUuid).has_value());

    auto alter = calls("AlterInbound");
    ASSERT_EQ(alter.size(), 2u);
    command::AlterInboundRequest add;
    // The request is unpacked layer by layer: the operation and the account each carry a type name
    // beside serialized bytes, so the name is checked as well as the content.
    ASSERT_TRUE(add.ParseFromString(alter[0].request));
    EXPECT_EQ(add.tag(), "vless-inbound");
    EXPECT_EQ(add.operation().type(), "xray.app.proxyman.command.AddUserOperation");
    command::AddUserOperation addOperation;
    ASSERT_TRUE(addOperation.ParseFromString(add.operation().value()));
    EXPECT_EQ(addOperation.user().email(), kEmail);
    EXPECT_EQ(addOperation.user().level(), 0u);
    EXPECT_EQ(addOperation.user().account().type(), "xray.proxy.vless.Account");
    xray::proxy::vless::Account account;
    ASSERT_TRUE(account.ParseFromString(addOperation.user().account().value()));
    EXPECT_EQ(account.id(), kUuid);
    EXPECT_EQ(account.flow(), "");  // the empty setting is sent empty
    EXPECT_EQ(account.encryption(), "none");

    command::AlterInboundRequest remove;
    ASSERT_TRUE(remove.ParseFromString(alter[1].request));
    EXPECT_EQ(remove.tag(), "vless-inbound");
    EXPECT_EQ(remove.operation().type(), "xray.app.proxyman.command.RemoveUserOperation");
    command::RemoveUserOperation removeOperation;
    ASSERT_TRUE(removeOperation.ParseFromString(remove.operation().value()));
    EXPECT_EQ(removeOperation.email(), kEmail);
}

TEST_F(ManagerTest, ActiveSetChangesWhateverTheProxySays) {
    ASSERT_TRUE(manager_->AddUser(kUuid).has_value());
    // Already in the inbound: refused, and still sent.
    EXPECT_FALSE(manager_->AddUser(kUuid).has_value());
    // Added twice, listed once: the second add was refused by the proxy and left the active set as
    // it was.
    EXPECT_THAT(repo_->VLess->GetUsers(), ElementsAre(kUuid));
    ASSERT_TRUE(manager_->RemoveUser(kUuid).has_value());
    auto notThere = manager_->RemoveUser(kUuid);
    ASSERT_FALSE(notThere.has_value());
    EXPECT_THAT(notThere.error().message, HasSubstr("rpc error: code = NotFound"));
    EXPECT_THAT(repo_->VLess->GetUsers(), IsEmpty());
    // Two adds and two removals: the Manager sends each request even when the active set already
    // agrees with it, and leaves the refusal to the proxy.
    EXPECT_EQ(calls("AlterInbound").size(), 4u);
}

TEST_F(ManagerTest, ProxyDownStillActivatesTheUser) {
    // Nothing is expected to listen on port 1, so the call fails at once as Unavailable. The user
    // must be active all the same, since later cycles add active users to the inbound again.
    auto added = managerFor("127.0.0.1:1")->AddUser(kUuid);
    ASSERT_FALSE(added.has_value());
    EXPECT_THAT(added.error().message, HasSubstr("rpc error: code = Unavailable"));
    EXPECT_THAT(repo_->VLess->GetUsers(), ElementsAre(kUuid));
}

TEST_F(ManagerTest, CycleWithoutUsersDoesNothing) {
    manager_->RunCycle();
    EXPECT_THAT(xray_.Calls(), IsEmpty());
    EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ManagerTest, UserWithoutTrafficIsOnlyAddedAndRead) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "10"});
    ASSERT_TRUE(manager_->AddUser(kUuid).has_value());
    // Drops the request made by AddUser, so that only the calls of the cycles are counted.
    xray_.ClearCalls();
    // Counters that exist and hold zero, and counters the proxy does not have, alike.
    for (bool counters : {false, true}) {
        // The first pass runs before the counters exist; the second creates both with zero bytes.
        if (counters) xray_.AddTraffic(kEmail, 0, 0);
        manager_->RunCycle();
        // One add and two counter reads. The proxy already has the user and refuses the add, which
        // the cycle takes as normal: the log stays empty below.
        ASSERT_EQ(xray_.Calls().size(), 3u);
        EXPECT_EQ(xray_.Calls()[0].method,
                  "/xray.app.proxyman.command.HandlerService/AlterInbound");
        xray_.ClearCalls();
    }
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "10");
    // Even a charge of zero would have created this hash, so its absence shows that nothing was
    // written.
    EXPECT_EQ(cli({"EXISTS", "proxy_quota_left"}), "0");
    EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ManagerTest, TrafficIsChargedInMebibytesToBothCounters) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "10"});
    cli({"HSET", "proxy_quota_left", kKey, "100"});
    ASSERT_TRUE(manager_->AddUser(kUuid).has_value());
    // 524288 + 524288 = 1048576 bytes, which is 1 MiB: the daily quota goes from 10 to 9 and the
    // total from 100 to 99.
    xray_.AddTraffic(kEmail, 524'288, 524'288);
    manager_->RunCycle();

    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "9");
    EXPECT_EQ(cli({"HGET", "proxy_quota_left", kKey}), "99");
    // Reading took the bytes out of the proxy's counters, so the next cycle cannot charge them
    // again.
    EXPECT_EQ(xray_.Counter(UplinkCounter(kEmail)), 0);
    EXPECT_EQ(xray_.Counter(DownlinkCounter(kEmail)), 0);
    auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"updated bandwidth usage\",\"uuid\":\"" + kUuid +
                                    "\",\"usage\":1,\"quota\":9}"));
    EXPECT_THAT(emails(), ElementsAre(kEmail));
}

TEST_F(ManagerTest, OneCounterAloneIsCharged) {
    ASSERT_TRUE(manager_->AddUser(kUuid).has_value());
    // The uplink counter does not exist, which must not stop the downlink from being charged: 1536
    // / 1048576 = 0.00146484375. The total had no field yet, so it starts from zero and goes
    // negative.
    xray_.AddTraffic(kEmail, std::nullopt, 1'536);
    manager_->RunCycle();
    EXPECT_EQ(cli({"HGET", "proxy_quota_left", kKey}), "-0.00146484375");
}

TEST_F(ManagerTest, DailyQuotaReachingZeroRemovesTheUser) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "2"});
    ASSERT_TRUE(manager_->AddUser(kUuid).has_value());
    // Exactly the quota: 2 - 2 = 0, and zero already counts as used up.
    xray_.AddTraffic(kEmail, 2 * 1'048'576, 0);
    manager_->RunCycle();

    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "0");
    EXPECT_THAT(emails(), IsEmpty());
    EXPECT_THAT(repo_->VLess->GetUsers(), IsEmpty());
    auto lines = log_.Lines();
    // The charge is logged first, then the removal.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("\"msg\":\"bandwidth allotted limit reached, removing "
                                    "user...\",\"uuid\":\"" +
                                    kUuid + "\"}"));
    // The next cycle no longer visits the user.
    xray_.ClearCalls();
    manager_->RunCycle();
    EXPECT_THAT(xray_.Calls(), IsEmpty());
}

TEST_F(ManagerTest, ABrokenTotalCounterChargesNeitherCounterButTheDailyQuotaStillDecides) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "1"});
    cli({"HSET", "proxy_quota_left", kKey, "xyz"});
    ASSERT_TRUE(manager_->AddUser(kUuid).has_value());
    // 2 MiB against a daily quota of 1: the charge fails on the total, yet 1 - 2 = -1 is enough to
    // remove the user.
    xray_.AddTraffic(kEmail, 2 * 1'048'576, 0);
    manager_->RunCycle();

    // The two counters never drift apart: the daily one is left as it was, the usage carried.
    // The daily quota less the usage is used up: the user leaves the inbound at once.
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "1");
    auto lines = log_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"failed to update bandwidth\",\"uuid\":\"" + kUuid +
                                    "\",\"usage\":2,\"error\":\"ERR hash value is not a float\""));
    EXPECT_THAT(emails(), IsEmpty());

    // Mended: the carried usage is charged to both.
    cli({"HSET", "proxy_quota_left", kKey, "10"});
    manager_->RunCycle();
    // The user is out of the active set by now, and the 2 MiB are still charged: 1 - 2 = -1 and 10
    // - 2 = 8.
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "-1");
    EXPECT_EQ(cli({"HGET", "proxy_quota_left", kKey}), "8");
    EXPECT_THAT(emails(), IsEmpty());
}

TEST_F(ManagerTest, QuotaUsedUpIsTestedOnlyWithTraffic) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "-5"});
    ASSERT_TRUE(manager_->AddUser(kUuid).has_value());
    manager_->RunCycle();
    // The quota is far below zero, but without traffic the cycle has nothing to charge and leaves
    // the user in.
    EXPECT_THAT(emails(), ElementsAre(kEmail));

    // A single byte is enough to have the quota tested.
    xray_.AddTraffic(kEmail, 1, 0);
    manager_->RunCycle();
    EXPECT_THAT(emails(), IsEmpty());
}

TEST_F(ManagerTest, FailedRemovalIsLoggedAndTheUserLeavesTheSet) {
    // The proxy has no inbound of this tag, so it refuses the removal (and the cycle's add).
    auto manager = managerFor(xray_.Address(), "xtls-rprx-direct", "gone");
    cli({"HSET", "proxy_daily_quota_left", kKey, "0.5"});
    // Put straight into the active set, without a request to the proxy, so that every refusal
    // comes from the cycle.
    repo_->VLess->AddUser(kUuid);
    xray_.AddTraffic(kEmail, 1'048'576, 0);
    manager->RunCycle();

    auto lines = log_.Lines();
    // The charge, the limit reached (0.5 - 1 = -0.5) and the failed removal. The refused add of
    // the same cycle leaves no line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], HasSubstr("\"msg\":\"failed to remove user\",\"error\":\"rpc "
                                    "error: code = NotFound"));
    EXPECT_THAT(lines[2], HasSubstr("\"uuid\":\"" + kUuid + "\"}"));
    EXPECT_THAT(repo_->VLess->GetUsers(), IsEmpty());
    xray_.ClearCalls();
    manager->RunCycle();
    EXPECT_THAT(xray_.Calls(), IsEmpty());
}

TEST_F(ManagerTest, LostUserIsBackAfterTheNextCycle) {
    ASSERT_TRUE(manager_->AddUser(kUuid).has_value());
    // The proxy loses the user while the active set keeps it; the cycle adds it again from there.
    xray_.Forget(kEmail);
    manager_->RunCycle();
    EXPECT_THAT(emails(), ElementsAre(kEmail));
}

TEST_F(ManagerTest, RefusedChargeIsCarriedAndChargedOnceLater) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "10"});
    cli({"HSET", "proxy_quota_left", kKey, "100"});
    ASSERT_TRUE(manager_->AddUser(kUuid).has_value());

    // The store refuses writes (out of memory): nothing is charged, the usage is kept.
    cli({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    // With a limit of one byte and no eviction, redis answers writes that need memory with an OOM
    // error but still serves reads, so the HGET below works.
    cli({"CONFIG", "SET", "maxmemory", "1"});
    xray_.AddTraffic(kEmail, 1'048'576, 0);
    manager_->RunCycle();
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "10");
    auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"failed to update bandwidth\",\"uuid\":\"" + kUuid +
                                    "\",\"usage\":1,\"error\":\"OOM "));

    // Room again: the carried usage goes with the next charge, once.
    cli({"CONFIG", "SET", "maxmemory", "0"});
    xray_.AddTraffic(kEmail, 2 * 1'048'576, 0);
    manager_->RunCycle();
    // The 1 MiB carried and the 2 MiB just read go together: 10 - 3 = 7 and 100 - 3 = 97.
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "7");
    EXPECT_EQ(cli({"HGET", "proxy_quota_left", kKey}), "97");
    manager_->RunCycle();
    // Unchanged after one more cycle: usage once charged is no longer carried.
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "7");
}

TEST_F(ManagerTest, CarriedUsageOfAUserThatLeftIsStillCharged) {
    ASSERT_TRUE(manager_->AddUser(kUuid).has_value());
    cli({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    cli({"CONFIG", "SET", "maxmemory", "1"});
    xray_.AddTraffic(kEmail, 1'048'576, 0);
    manager_->RunCycle();
    cli({"CONFIG", "SET", "maxmemory", "0"});

    // Removed while its usage is still carried. The next cycle has no active user to visit and
    // must charge the 1 MiB regardless.
    ASSERT_TRUE(manager_->RemoveUser(kUuid).has_value());
    manager_->RunCycle();
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "-1");
    EXPECT_EQ(cli({"HGET", "proxy_quota_left", kKey}), "-1");
}

TEST_F(ManagerTest, RemovalDuringALongCycleWinsWithoutWaitingForTheCycle) {
    // Enough users that the cycle runs for a while; the removal lands in the middle of it.
    constexpr int kManyUsers = 5000;
    std::vector<std::string> uuids;
    for (int i = 0; i < kManyUsers; ++i) {
        uuids.push_back(testing::UserUUID(i));
        // Fills the active set directly, which spares the setup thousands of calls; the cycle
        // itself then adds these users to the proxy.
        repo_->VLess->AddUser(uuids.back());
    }
    const std::string& target = uuids[kManyUsers / 2];
    // The target goes through the proxy too, so its removal succeeds even if the cycle has not
    // reached it yet.
    ASSERT_TRUE(manager_->AddUser(target).has_value());

    std::atomic<bool> cycleDone = false;
    // Declared after cycleDone, which it writes to, so it is joined before the flag goes away,
    // also when an assertion leaves the test early.
    std::jthread cycle([&] {
        manager_->RunCycle();
        cycleDone = true;
    });
    while (calls("AlterInbound").size() < 50) std::this_thread::yield();
    // At least 50 adds have been seen, one of them from the setup, so the cycle is under way with
    // most users still ahead.
    ASSERT_TRUE(manager_->RemoveUser(target).has_value());
    // It waited for at most the calls in flight for that user, not for the cycle.
    EXPECT_FALSE(cycleDone);
    // The inbound is final only once the cycle has ended; before that it could still add the
    // target back from its own copy of the users.
    cycle.join();

    const auto users = emails();
    EXPECT_EQ(std::count(users.begin(), users.end(), target + "@nuvlat"), 0);
    EXPECT_FALSE(repo_->VLess->HasUser(target));
    // All the others are in, 5000 - 1 = 4999: the removal cost no other user its place.
    EXPECT_EQ(users.size(), static_cast<std::size_t>(kManyUsers - 1));
}

}  // namespace
}  // namespace skerro::delivery::vless
