// What a cycle makes of each charge's outcome against a scripted store that runs no scripts, so
// that charges go as transactions without identities: a connection cut in the middle of a
// pipeline, and a charge whose later commands fail after the daily decrement answered. Nothing
// that may have reached the store is charged again (it is named), a refused counter leaves its
// charge carried, and the quota test follows the daily quota as the store last told it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "delivery/vless/proxy/requests.h"
#include "tests/storage/captured_log.h"
#include "tests/storage/fake_redis.h"
#include "tests/support/delivery_rig.h"
#include "tests/support/log_lines.h"
#include "tests/support/users.h"

namespace skerro::delivery::vless {
namespace {

using testing::FakeRedis;
using Action = FakeRedis::Action;
using Command = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// `script`, behind an ACL that denies the scripting commands.
FakeRedis::Script withoutScripts(FakeRedis::Script script) {
    return [script](const Command& command, int connection) -> std::optional<Action> {
        if (command[0] == "EVAL") {
            return Action{"-NOPERM User default has no permissions to run the 'eval' command\r\n"};
        }
        return script(command, connection);
    };
}

class ChargeOutcomeTest : public ::testing::Test {
protected:
    // A Manager over `store` and the in-memory proxy, with `users` active users of 1 MiB each
    // way, all charged in one pipeline.
    void start(const FakeRedis& store, int users) {
        log_.emplace("debug");
        rig_.emplace(log_->Logger(), testing::DeliveryRig::Options{
                                         .store = store.Address(),
                                         .manager = {.charging = {.workers = 1, .batch = 64}}});
        for (int user = 0; user < users; ++user) {
            const std::string uuid = testing::UserUUID(user);
            ASSERT_TRUE(rig_->Manager()->AddUser(uuid).has_value());
            rig_->Fake().AddTraffic(UserEmail(uuid, rig_->Config()), testing::kMebibyte / 2);
        }
    }

    std::vector<std::string> lines(std::string_view message) const {
        return testing::WithMessage(log_->Lines(), message);
    }

    std::optional<testing::CapturedLog> log_;
    std::optional<testing::DeliveryRig> rig_;
};

TEST_F(ChargeOutcomeTest, AConnectionCutMidPipelineChargesNothingTwice) {
    // The first connection answers two users whole, then the transaction of a third (its daily
    // quota used up), and breaks at its read-back: nothing of the seven others is answered,
    // though all their commands were written. Later connections answer everything.
    std::atomic<int> dailies = 0;
    std::atomic<int> readBacks = 0;
    FakeRedis store(withoutScripts(FakeRedis::WithTransactions(
        [&](const Command& command, int connection) -> std::optional<Action> {
            const bool first = connection == 0;
            if (command[0] == "HINCRBYFLOAT" && command[1] == "proxy_daily_quota_left" && first &&
                ++dailies == 3) {
                return Action{"$2\r\n-1\r\n"};
            }
            if (command[0] == "HGET" && first && ++readBacks == 3) return Action{"", true};
            if (command[0] == "HINCRBYFLOAT" || command[0] == "HGET") {
                return Action{"$1\r\n5\r\n"};
            }
            return std::nullopt;
        })));
    start(store, 10);
    rig_->Manager()->RunCycle();

    EXPECT_THAT(lines("updated bandwidth usage"), SizeIs(2));
    // The third user's charge stands, its read-back failed.
    const std::vector<std::string> failed = lines("failed to update bandwidth");
    ASSERT_THAT(failed, SizeIs(1));
    EXPECT_THAT(failed[0], HasSubstr("\"error\":\"EOF\""));
    // The fate of the seven others is unknown, and without identities they cannot be sent
    // again: named.
    const std::vector<std::string> unsettled = lines("unsettled usage");
    ASSERT_THAT(unsettled, SizeIs(7));
    for (const std::string& line : unsettled) EXPECT_THAT(line, HasSubstr("\"usage\":1,"));
    // The daily quota as the third user's transaction told it is used up: the user goes.
    EXPECT_THAT(lines("bandwidth allotted limit reached, removing user..."), SizeIs(1));
    EXPECT_EQ(rig_->Repo()->VLess->CountUsers(), 9u);

    // None of the eight is carried: what reached the store, or may have, is never sent again.
    const int transactions = store.Count("EXEC");
    rig_->Manager()->RunCycle();
    EXPECT_EQ(store.Count("EXEC"), transactions);
    EXPECT_THAT(lines("unsettled usage"), SizeIs(7));
    EXPECT_THAT(lines("failed to update bandwidth"), SizeIs(1));
    // The refusal is told once, with the store's own words.
    const std::vector<std::string> refused =
        lines("charge script refused, charging without identities");
    ASSERT_THAT(refused, SizeIs(1));
    EXPECT_THAT(refused[0], HasSubstr("NOPERM"));
}

TEST_F(ChargeOutcomeTest, TheDailyQuotaAsTheStoreLastToldItDecidesWhenLaterCommandsFail) {
    struct Case {
        const char* name;
        std::string daily;  // the daily decrement's answer
        Action total;       // what the total decrement gets
        Action undo;        // what the increment that undoes a daily decrement left alone gets
        Action readBack;    // what the read-back gets
        bool removed;
        std::string line;  // how the charge is told
        std::string error;
    };
    const Action none{"$1\r\n5\r\n"};  // never sent
    const Action refused{"-ERR hash value is not a float\r\n"};
    const std::vector<Case> cases = {
        // A broken total counter: the daily decrement is undone and the usage carried, and the
        // daily quota as it then stands less the usage decides.
        {"total refused, daily used up",
         "$2\r\n-1\r\n",
         refused,
         {"$1\r\n0\r\n"},
         none,
         true,
         "failed to update bandwidth",
         "ERR hash value is not a float"},
        {"total refused, daily left",
         "$2\r\n10\r\n",
         refused,
         {"$2\r\n11\r\n"},
         none,
         false,
         "failed to update bandwidth",
         "ERR hash value is not a float"},
        // The undoing lost: the daily decrement may stand, which is named, and its answer
        // decides.
        {"total refused, undoing cut",
         "$2\r\n-1\r\n",
         refused,
         {"", true},
         none,
         true,
         "unsettled usage",
         "ERR hash value is not a float; the decrement of proxy_daily_quota_left could not be "
         "undone: EOF"},
        // A read-back that fails is no quota of 0.
        {"read-back refused, daily left",
         "$2\r\n10\r\n",
         none,
         none,
         {"-ERR boom\r\n"},
         false,
         "failed to update bandwidth",
         "ERR boom"},
        {"read-back cut, daily left",
         "$2\r\n10\r\n",
         none,
         none,
         {"", true},
         false,
         "failed to update bandwidth",
         "EOF"},
        {"read-back cut, daily used up",
         "$1\r\n0\r\n",
         none,
         none,
         {"", true},
         true,
         "failed to update bandwidth",
         "EOF"},
        // Without any daily value the user stays; the next charge tests again.
        {"transaction cut", "", none, none, none, false, "unsettled usage", "EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> decrements = 0;
        FakeRedis store(withoutScripts(
            FakeRedis::WithTransactions([&](const Command& command, int) -> std::optional<Action> {
                if (command[0] == "HGET") return c.readBack;
                if (command[0] != "HINCRBYFLOAT") return std::nullopt;
                if (!command[3].starts_with('-')) return c.undo;
                if (++decrements == 1) {
                    return c.daily.empty() ? Action{"", true} : Action{c.daily};
                }
                return c.total;
            })));
        start(store, 1);
        rig_->Manager()->RunCycle();
        const std::vector<std::string> told = lines(c.line);
        ASSERT_THAT(told, SizeIs(1));
        EXPECT_THAT(told[0], HasSubstr("\"error\":\"" + c.error + "\""));
        EXPECT_THAT(lines("bandwidth allotted limit reached, removing user..."),
                    SizeIs(c.removed ? 1 : 0));
        EXPECT_EQ(rig_->Repo()->VLess->CountUsers(), c.removed ? 0u : 1u);
        rig_.reset();
    }
}

}  // namespace
}  // namespace skerro::delivery::vless
