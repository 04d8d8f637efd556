// The repositories against a real redis-server, over RESP3 and over RESP2.
#include "repository/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/repository/test_user.h"
#include "tests/support/store_clients.h"
#include "tests/support/free_port.h"
#include "tests/support/redis_server.h"

namespace skerro::repository {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using testing::RedisServer;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Redis's own wording, compared whole with the error message, so the repositories have to pass the
// store's text on with nothing added.
constexpr const char* kWrongType =
    "WRONGTYPE Operation against a key holding the wrong kind of value";

RedisServer::Options serverOptions(bool resp3) {
    RedisServer::Options options;
    // With HELLO renamed away the client cannot switch the connection to RESP3 and is left with
    // RESP2, so the same tests cover both reply formats.
    if (!resp3) options.config = {"rename-command HELLO \"\""};
    return options;
}

// Each test gets a fresh server; the parameter says whether it speaks RESP3.
class RepositoryTest : public ::testing::TestWithParam<bool> {
protected:
    RepositoryTest()
        : server_(serverOptions(GetParam())),
          repository_(NewRepository(testing::DirectClient(server_.Address()))) {}

    std::string cli(const std::vector<std::string>& args) { return server_.Cli(args); }

    // Declared before repository_ on purpose: members are built in this order, and the client
    // needs the address of a server that exists. They are destroyed in reverse, so the repository
    // goes first.
    RedisServer server_;
    Repository repository_;
};

// Runs every TEST_P below twice, and the lambda puts the protocol in the test's name, so a failure
// shows which of the two it belongs to.
INSTANTIATE_TEST_SUITE_P(Protocols, RepositoryTest, ::testing::Values(true, false),
                         [](const auto& protocol) { return protocol.param ? "Resp3" : "Resp2"; });

TEST_P(RepositoryTest, VLessListsStoredKeysAsUUIDsAndNamesTheShortOnes) {
    // Four members, one for each form the listing can meet: a plain key, one of exactly 20
    // characters, one that already has dashes, and one too short to convert.
    cli({"SADD", "vless_users", kKey, "ABCDEFGH1234567890ab",
         "0f8e2b6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b", "short"});
    UserList list = repository_.VLess->GetAllUsers();
    // Dashes go in by position, whatever the key holds. The 20-character key ends in a dash with
    // nothing after it, and the dashed one has its own dashes counted as characters, so it comes
    // out with four more.
    EXPECT_THAT(list.users,
                UnorderedElementsAre(
                    Field(&domain::User::UUID, kUUID),
                    Field(&domain::User::UUID, "ABCDEFGH-1234-5678-90ab-"),
                    Field(&domain::User::UUID, "0f8e2b6a--1c3-d-4e-5f-8-a9b-0c1d2e3f4a5b")));
    for (const domain::User& user : list.users) {
        EXPECT_EQ(user.Hash, "");
        EXPECT_EQ(user.DailyQuota, 0);
    }
    // The error stands beside the users and does not replace them: one bad member must not hide
    // the rest of the set.
    ASSERT_TRUE(list.error.has_value());
    EXPECT_EQ(list.error->message,
              "skipped members of vless_users shorter than 20 characters: \"short\"");
}

// Redis removes a set with its last member, so a missing key and an emptied set look the same to
// the listing, and neither is an error.
TEST_P(RepositoryTest, VLessListsNothingForAMissingOrEmptySet) {
    UserList list = repository_.VLess->GetAllUsers();
    EXPECT_THAT(list.users, IsEmpty());
    EXPECT_FALSE(list.error.has_value());
}

TEST_P(RepositoryTest, ListingsReturnTheStoreErrorForAKeyOfTheWrongType) {
    // Each key gets a type its listing does not read: a hash where VLess expects a set, and sets
    // where the other two expect hashes.
    cli({"HSET", "vless_users", "a", "b"});
    cli({"SADD", "trojan_users", "a"});
    cli({"SADD", "wg_users", "a"});
    for (UserList list : {repository_.VLess->GetAllUsers(), repository_.Trojan->GetAllUsers(),
                          repository_.Wireguard->GetPeers()}) {
        EXPECT_THAT(list.users, IsEmpty());
        ASSERT_TRUE(list.error.has_value());
        EXPECT_EQ(list.error->message, kWrongType);
    }
    // A lookup that meets the wrong type answers just as it does for a hash that is not stored;
    // only the listings carry the store's error.
    EXPECT_EQ(repository_.Trojan->GetKeyByHash("a"), "");
    EXPECT_EQ(repository_.Wireguard->GetKeyByPublic("a"), "");
}

TEST_P(RepositoryTest, UpdateBandwidthChargesBothCountersAndReadsTheDailyBack) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "100"});
    cli({"HSET", "proxy_quota_left", kKey, "1000"});
    Charge charge = repository_.VLess->UpdateBandwidth(kUUID, kKey, 12.5);
    EXPECT_FALSE(charge.error.has_value());
    // The daily quota comes back in the answer, 100 - 12.5 = 87.5, while the total is only seen in
    // the store. Both figures are exact in binary, so plain equality is enough.
    ASSERT_TRUE(charge.user.has_value());
    EXPECT_EQ(charge.user->UUID, kUUID);
    EXPECT_EQ(charge.user->DailyQuota, 87.5);
    EXPECT_EQ(cli({"HGET", "proxy_quota_left", kKey}), "987.5");
}

// Redis counts a missing field as 0 when it increments, so each counter becomes 0 - 3.25. A user
// without a quota is still charged and ends up below zero.
TEST_P(RepositoryTest, UpdateBandwidthWithoutQuotaFieldsLeavesTheNegatedUsage) {
    Charge charge = repository_.VLess->UpdateBandwidth(kUUID, kKey, 3.25);
    ASSERT_TRUE(charge.user.has_value());
    EXPECT_FALSE(charge.error.has_value());
    EXPECT_EQ(charge.user->DailyQuota, -3.25);
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "-3.25");
    EXPECT_EQ(cli({"HGET", "proxy_quota_left", kKey}), "-3.25");
}

// A charge of nothing still has to answer with the user's quota. The two counters hold different
// values, so reading the wrong one would show.
TEST_P(RepositoryTest, UpdateBandwidthOfZeroChangesNothingAndReadsTheQuota) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "42.5"});
    cli({"HSET", "proxy_quota_left", kKey, "500"});
    Charge charge = repository_.VLess->UpdateBandwidth(kUUID, kKey, 0);
    ASSERT_TRUE(charge.user.has_value());
    EXPECT_EQ(charge.user->DailyQuota, 42.5);
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "42.5");
    EXPECT_EQ(cli({"HGET", "proxy_quota_left", kKey}), "500");
}

TEST_P(RepositoryTest, ARefusedFirstDecrementNeverClaimsNothingWasCharged) {
    // The total decrement goes out with it and is applied: the usage must not be carried.
    cli({"HSET", "proxy_daily_quota_left", kKey, "not a number"});
    cli({"HSET", "proxy_quota_left", kKey, "1000"});
    Charge charge = repository_.VLess->UpdateBandwidth(kUUID, kKey, 5);
    // No user and no dailyLeft, because the daily decrement gave no number to report, although the
    // total one went through: 1000 - 5 = 995.
    EXPECT_FALSE(charge.user.has_value());
    EXPECT_FALSE(charge.dailyLeft.has_value());
    ASSERT_TRUE(charge.error.has_value());
    EXPECT_EQ(charge.error->message, "ERR hash value is not a float");
    // False as soon as either decrement may have been applied. A caller that took the error as
    // "nothing charged" would send the 5 again and take it from the total twice.
    EXPECT_FALSE(charge.error->notApplied);
    EXPECT_EQ(cli({"HGET", "proxy_quota_left", kKey}), "995");
}

// The counterpart of the test above: here both fields hold text, both decrements are refused, and
// only then may the usage be charged again later.
TEST_P(RepositoryTest, AFirstDecrementRefusedWithTheTotalOneIsCertainlyNotApplied) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "not a number"});
    cli({"HSET", "proxy_quota_left", kKey, "neither"});
    Charge charge = repository_.VLess->UpdateBandwidth(kUUID, kKey, 5);
    ASSERT_TRUE(charge.error.has_value());
    EXPECT_EQ(charge.error->message, "ERR hash value is not a float");
    EXPECT_TRUE(charge.error->notApplied);
}

TEST_P(RepositoryTest, ARefusedSecondDecrementLeavesTheDailyOneStanding) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "100"});
    // A plain string under the key that should be a hash makes the total decrement fail whatever
    // the field, while the daily one is untouched by it.
    cli({"SET", "proxy_quota_left", "a string"});
    Charge charge = repository_.VLess->UpdateBandwidth(kUUID, kKey, 10);
    EXPECT_FALSE(charge.user.has_value());
    ASSERT_TRUE(charge.error.has_value());
    EXPECT_EQ(charge.error->message, kWrongType);
    EXPECT_FALSE(charge.error->notApplied);
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "90");
    // The remaining daily quota, 100 - 10, is reported although the charge as a whole failed and
    // has no user, so the caller can still act on it.
    EXPECT_EQ(charge.dailyLeft, 90);  // as the daily decrement answered
}

// All threads share one repository and one key. 8 threads of 50 charges take 400: the daily
// counter goes from 1000 to 600, and the total, which had no field, from 0 to -400. A lost or
// repeated charge would change both sums.
TEST_P(RepositoryTest, ConcurrentChargesAreEachAppliedOnce) {
    cli({"HSET", "proxy_daily_quota_left", kKey, "1000"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_FALSE(repository_.VLess->UpdateBandwidth(kUUID, kKey, 1).error.has_value());
            }
        });
    }
    // The counters are read only after every thread has finished; before that the sums are still
    // moving.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cli({"HGET", "proxy_daily_quota_left", kKey}), "600");
    EXPECT_EQ(cli({"HGET", "proxy_quota_left", kKey}), "-400");
}

TEST_P(RepositoryTest, TrojanListsHashesAndFindsTheirKeys) {
    EXPECT_THAT(repository_.Trojan->GetAllUsers().users, IsEmpty());
    cli({"HSET", "trojan_users", "hash-1", "key-1", "hash-2", "key-2"});
    UserList list = repository_.Trojan->GetAllUsers();
    EXPECT_FALSE(list.error.has_value());
    // Matched without regard to order, since Redis promises none for the fields of a hash.
    EXPECT_THAT(list.users, UnorderedElementsAre(Field(&domain::User::Hash, "hash-1"),
                                                 Field(&domain::User::Hash, "hash-2")));
    EXPECT_EQ(list.users[0].UUID, "");
    EXPECT_EQ(repository_.Trojan->GetKeyByHash("hash-2"), "key-2");
    EXPECT_EQ(repository_.Trojan->GetKeyByHash("unknown"), "");

    cli({"HSET", "proxy_daily_quota_left", "key-1", "7"});
    // The first argument names the user in the answer, the second the field that is charged, so
    // the hash comes back while the quota of key-1 drops from 7 to 5.
    Charge charge = repository_.Trojan->UpdateBandwidth("hash-1", "key-1", 2);
    ASSERT_TRUE(charge.user.has_value());
    EXPECT_EQ(charge.user->Hash, "hash-1");
    EXPECT_EQ(charge.user->UUID, "");
    EXPECT_EQ(charge.user->DailyQuota, 5);
}

TEST_P(RepositoryTest, WireguardListsPeersWithTheirDailyQuota) {
    cli({"HSET", "wg_users", "pk-1", "key-1", "pk-2", "key-2"});
    // Only key-1 has a quota. The peer whose key has none is listed with 0 and raises no error.
    cli({"HSET", "proxy_daily_quota_left", "key-1", "50.5"});
    UserList list = repository_.Wireguard->GetPeers();
    EXPECT_FALSE(list.error.has_value());
    EXPECT_THAT(
        list.users,
        UnorderedElementsAre(
            AllOf(Field(&domain::User::PublicKey, "pk-1"), Field(&domain::User::DailyQuota, 50.5)),
            AllOf(Field(&domain::User::PublicKey, "pk-2"), Field(&domain::User::DailyQuota, 0))));
    EXPECT_EQ(repository_.Wireguard->GetKeyByPublic("pk-1"), "key-1");
    EXPECT_EQ(repository_.Wireguard->GetKeyByPublic("pk-3"), "");

    Charge charge = repository_.Wireguard->UpdateBandwidth("pk-2", "key-2", 1.5);
    ASSERT_TRUE(charge.user.has_value());
    EXPECT_EQ(charge.user->PublicKey, "pk-2");
    // The peer listed with 0 is charged from 0, which gives -1.5.
    EXPECT_EQ(charge.user->DailyQuota, -1.5);
}

TEST_P(RepositoryTest, EventsDeliverWhatIsPublishedOnTheChannel) {
    auto subscription = repository_.Events->SubscribeEvents();
    // PUBLISH answers how many subscribers received the message, so "1" shows that the
    // subscription was in place when SubscribeEvents returned. Redis keeps no published messages:
    // one sent earlier would be lost, and Receive would wait for it.
    EXPECT_EQ(cli({"PUBLISH", "proxy_events", std::string("vless_up_") + kKey}), "1");
    auto message = subscription->Receive();
    ASSERT_TRUE(message.has_value()) << message.error().message;
    EXPECT_EQ(message->channel, "proxy_events");
    EXPECT_EQ(message->payload, std::string("vless_up_") + kKey);
}

// Needs no server, so it stands outside the fixture and runs once. Subscribing gives a
// subscription even when nothing listens; the failed connection is reported by Receive.
TEST(Events, ASubscriptionWithoutAServerFailsAtTheFirstReceive) {
    const int port = testing::FreePort();
    // The Repository is a temporary that is gone at the end of this statement, so the subscription
    // must not depend on it staying alive.
    auto subscription = NewRepository(testing::DirectClient(testing::LoopbackAddress(port)))
                            .Events->SubscribeEvents();
    auto message = subscription->Receive();
    ASSERT_FALSE(message.has_value());
    // Only the start is compared, because what follows the address is the reason for the failure,
    // which can differ between systems.
    EXPECT_THAT(message.error().message, StartsWith("dial tcp 127.0.0.1:" + std::to_string(port)));
}

}  // namespace
}  // namespace skerro::repository
