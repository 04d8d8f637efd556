// The parts of the repositories that send nothing to the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "repository/quota.h"
#include "repository/quote.h"
#include "repository/repository.h"
#include "repository/user_key.h"
#include "repository/vless_repository.h"
#include "storage/direct_dialer.h"

namespace skerro::repository {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// A client that is never asked to send anything.
std::shared_ptr<storage::Client> idleClient() {
    storage::Client::Options options;
    // A test that did send something by mistake would find no store here and could not change a
    // real one.
    options.address = "127.0.0.1:1";
    return std::make_shared<storage::Client>(std::make_shared<storage::DirectDialer>(), options);
}

// Dashes go wherever they stand, and the text is not checked for the form of a UUID: "-a--b-"
// gives "ab", and text without dashes comes back unchanged.
TEST(UserKey, RemovesEveryDash) {
    VLessRepository vless(idleClient());
    EXPECT_EQ(vless.GetKeyByUUID("0f8e2b6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b"),
              "0f8e2b6a1c3d4e5f8a9b0c1d2e3f4a5b");
    EXPECT_EQ(vless.GetKeyByUUID("-a--b-"), "ab");
    EXPECT_EQ(vless.GetKeyByUUID("no dashes here"), "no dashes here");
    EXPECT_EQ(vless.GetKeyByUUID(""), "");
}

TEST(UserKey, CutsAKeyAtTheUUIDPlaces) {
    VLessRepository vless(idleClient());
    // Cuts fall after characters 8, 12, 16 and 20, and whatever is left forms the last group, of
    // any length: none for a key of 20, 26 characters for the key of 46.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0f8e2b6a1c3d4e5f8a9b0c1d2e3f4a5b", "0f8e2b6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b"},
        {"ABCDEFGH1234567890ab", "ABCDEFGH-1234-5678-90ab-"},  // exactly 20: an empty last group
        {"0f8e2b6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b", "0f8e2b6a--1c3-d-4e-5f-8-a9b-0c1d2e3f4a5b"},
        {"0123456789abcdefghijKLMNOPQRSTUVWXYZ0123456789",
         "01234567-89ab-cdef-ghij-KLMNOPQRSTUVWXYZ0123456789"},
    };
    for (const auto& [key, uuid] : cases) {
        auto converted = vless.GetUUIDByKey(key);
        ASSERT_TRUE(converted.has_value()) << key;
        EXPECT_EQ(*converted, uuid);
    }
    // 36 characters and four added dashes make 40. Removing every dash from that result would not
    // give this key back, so the two conversions undo each other only for keys without dashes.
    EXPECT_EQ(vless.GetUUIDByKey("0f8e2b6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b")->size(), 40u);
}

TEST(UserKey, RefusesAKeyShorterThan20Characters) {
    VLessRepository vless(idleClient());
    // The last key has 19 characters, one below the limit; the test above covers exactly 20.
    for (const std::string key : {"", "short", "0123456789abcdefghi"}) {
        auto converted = vless.GetUUIDByKey(key);
        ASSERT_FALSE(converted.has_value()) << key;
        EXPECT_EQ(converted.error().message,
                  "user key \"" + key + "\" is shorter than 20 characters");
    }
    // Bytes from outside are escaped in the message.
    EXPECT_EQ(vless.GetUUIDByKey("a\nb\"\x01").error().message,
              "user key \"a\\x0ab\\\"\\x01\" is shorter than 20 characters");
}

TEST(ParseQuota, ReadsTheWholeTextStrictly) {
    // A number too small for a double becomes 0 without an error, surplus digits are rounded away,
    // and an infinity written out is a valid value.
    const std::vector<std::pair<std::string, double>> numbers = {
        {"10.5", 10.5}, {"-3", -3},        {"+2.25", 2.25},
        {"0", 0},       {"1e3", 1000},     {"1024.00000000000000001", 1024},
        {"1e-400", 0},  {"inf", HUGE_VAL},
    };
    for (const auto& [text, value] : numbers) {
        QuotaValue parsed = ParseQuota(text);
        EXPECT_FALSE(parsed.error.has_value()) << text;
        EXPECT_DOUBLE_EQ(parsed.value, value) << text;
    }
    // Several of these would get through strtod, which skips leading spaces, reads hexadecimal and
    // stops quietly at the first character it does not know. A parser built on it has to refuse
    // them itself.
    for (const std::string text : {"", "abc", " 1", "1 ", "1.5x", "+-1", "++1", "0x10", "1,5"}) {
        QuotaValue parsed = ParseQuota(text);
        ASSERT_TRUE(parsed.error.has_value()) << text;
        // The value beside a parse error is 0, unlike the range error below, which keeps an
        // infinity.
        EXPECT_EQ(parsed.value, 0) << text;
        EXPECT_THAT(parsed.error->message, HasSubstr("cannot parse quota")) << text;
    }
}

// Value and error are both set here, so a caller that goes on with the value still has a quota of
// the right sign: 1e999 is far above what a double holds, about 1.8e308.
TEST(ParseQuota, GivesAnInfinityOfItsSignBeyondTheRange) {
    QuotaValue large = ParseQuota("1e999");
    EXPECT_EQ(large.value, HUGE_VAL);
    ASSERT_TRUE(large.error.has_value());
    EXPECT_EQ(large.error->message, "quota \"1e999\" is out of range");
    QuotaValue negative = ParseQuota("-1e999");
    EXPECT_EQ(negative.value, -HUGE_VAL);
    EXPECT_TRUE(negative.error.has_value());
}

TEST(ActiveSet, AddsOnceRemovesAndCopies) {
    VLessRepository vless(idleClient());
    vless.AddUser("a");
    // Adding twice does not count twice: the single RemoveUser below is enough to take "a" out.
    // Removing a user that is not there does nothing.
    vless.AddUser("a");
    vless.AddUser("b");
    TextSnapshot copy = vless.GetUsers();
    vless.RemoveUser("a");
    vless.RemoveUser("absent");
    EXPECT_THAT(copy, UnorderedElementsAre("a", "b"));  // the copy stays as it was
    EXPECT_THAT(vless.GetUsers(), UnorderedElementsAre("b"));
    EXPECT_FALSE(vless.HasUser("a"));
    EXPECT_TRUE(vless.HasUser("b"));
}

TEST(ActiveSet, KeepsEveryUserAsGivenWhateverItsForm) {
    // Dashed UUIDs in lower case are held packed; any other text as it is.
    const std::vector<std::string> users = {
        "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "00000000-0000-0000-0000-000000000000",
        "ffffffff-ffff-ffff-ffff-ffffffffffff", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
        "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n", "0a1b2c3d4e5f-6071-8293-a4b5c6d7e8f9-",
        "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg", "abcd-efgh-ijkl-mnop-qrst"};
    ActiveSet set;
    for (const std::string& user : users) set.AddUser(user);
    // The second pass adds each user again in both ways of holding them, and the count must stay
    // at 8.
    for (const std::string& user : users) set.AddUser(user);
    EXPECT_EQ(set.CountUsers(), users.size());
    EXPECT_THAT(set.GetUsers(), UnorderedElementsAreArray(users));
    for (const std::string& user : users) EXPECT_TRUE(set.HasUser(user)) << user;
    EXPECT_FALSE(set.HasUser("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fa"));
    // One user held packed and one held as text. They differ only in case, so each removal must
    // take out its own entry and leave the other alone.
    set.RemoveUser(users[0]);
    set.RemoveUser(users[3]);
    EXPECT_FALSE(set.HasUser(users[0]));
    EXPECT_FALSE(set.HasUser(users[3]));
    EXPECT_TRUE(set.HasUser(users[1]));
    EXPECT_EQ(set.CountUsers(), users.size() - 2);
}

TEST(TextSnapshot, KeepsEveryTextWholeAndInOrder) {
    // Empty texts at the start and between others check that a length of zero keeps its place. The
    // explicit 10 is needed because a string built from the bare literal would end at the nul, and
    // 300 characters do not fit a length of one byte.
    const std::vector<std::string> texts = {
        "", "a", std::string("nul\0inside", 10), std::string(300, 'x'), "", "0a1b2c3d-4e5f"};
    TextSnapshot snapshot;
    for (const std::string& text : texts) snapshot.Add(text);
    ASSERT_EQ(snapshot.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(snapshot[i], texts[i]);
    EXPECT_THAT(snapshot, ElementsAreArray(texts));
    EXPECT_TRUE(TextSnapshot().empty());
}

TEST(ActiveSet, StaysConsistentUnderConcurrentChanges) {
    VLessRepository vless(idleClient());
    constexpr int kThreads = 4;
    constexpr int kUsers = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. It also starts
        // each name, so no two threads touch the same user.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kUsers; ++i) {
                const std::string user = std::to_string(t) + "-" + std::to_string(i);
                vless.AddUser(user);
                // Even numbers are taken out again, which leaves 250 users for each thread and
                // 1000 in all; 3-499 stays and 3-498 goes.
                if (i % 2 == 0) vless.RemoveUser(user);
            }
        });
    }
    // A reader walking copies meanwhile never sees a removed user of its own making.
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            // The copy returned by GetUsers lives until the loop over it ends, so its texts can be
            // read while the other threads change the set.
            for (std::string_view user : vless.GetUsers()) ASSERT_FALSE(user.empty());
        }
    });
    for (auto& thread : threads) thread.join();
    TextSnapshot users = vless.GetUsers();
    EXPECT_EQ(users.size(), static_cast<std::size_t>(kThreads * kUsers / 2));
    EXPECT_TRUE(vless.HasUser("3-499"));
    EXPECT_FALSE(vless.HasUser("3-498"));
}

// Both repositories are built on one client, but a user added to one must not show up in the
// other.
TEST(NewRepository, GivesVLessAndTrojanActiveSetsOfTheirOwn) {
    Repository repository = NewRepository(idleClient());
    EXPECT_TRUE(repository.VLess->GetUsers().empty());
    repository.VLess->AddUser("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    repository.Trojan->AddUser("trojan-hash");
    EXPECT_THAT(repository.VLess->GetUsers(),
                UnorderedElementsAre("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"));
    EXPECT_THAT(repository.Trojan->GetUsers(), UnorderedElementsAre("trojan-hash"));
}

TEST(Quote, EscapesQuotesBackslashesAndControlBytes) {
    EXPECT_EQ(Quote("plain"), "\"plain\"");
    // A tab is written as \x09 and not as \t: apart from the quote and the backslash, escaped
    // bytes take the form of two lower-case hexadecimal digits.
    EXPECT_EQ(Quote("a\"b\\c\td\xff"), "\"a\\\"b\\\\c\\x09d\\xff\"");
}

}  // namespace
}  // namespace skerro::repository
