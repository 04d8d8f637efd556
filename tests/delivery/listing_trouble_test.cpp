// What is said while the stored users cannot be listed or their listing is held back: the log
// line once per reason and stretch, never once per try, and the reason while it lasts.

#include "delivery/vless/catch_up/listing_trouble.h"

#include <gtest/gtest.h>

#include "tests/delivery/trouble_recorder.h"
#include "tests/storage/captured_log.h"

namespace skerro::delivery::vless {
namespace {

using Clock = ListingTrouble::Clock;

class ListingTroubleTest : public ::testing::Test {
protected:
    // The JSON lines with this message.
    std::vector<std::string> lines(std::string_view message) const {
        std::vector<std::string> found;
        for (const std::string& line : log_.Lines()) {
            if (line.find("\"msg\":\"" + std::string(message) + "\"") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    testing::CapturedLog log_{"info"};
    TroubleRecorder monitor_;
    ListingTrouble trouble_{log_.Logger(), monitor_};
};

TEST_F(ListingTroubleTest, FailureIsSaidOncePerReasonAndStretch) {
    enum class Kind { kFailed, kPartial, kListed };
    struct Step {
        Kind kind;
        const char* reason;
        int minute;        // when it comes
        bool logged;       // "failed to retrieve users" is said for it
        const char* told;  // the reason the monitor holds after it; null for none
    };
    const Step steps[] = {
        {Kind::kFailed, "A", 0, true, "the stored users cannot be listed (attempts: 1): A"},
        {Kind::kFailed, "A", 0, false, "the stored users cannot be listed (attempts: 2): A"},
        {Kind::kFailed, "B", 1, true, "the stored users cannot be listed (attempts: 3): B"},
        {Kind::kFailed, "A", 1, true, "the stored users cannot be listed (attempts: 4): A"},
        {Kind::kListed, "", 2, false, nullptr},
        // A store that flaps: the same reason again soon after its line is not said again.
        {Kind::kFailed, "A", 3, false, "the stored users cannot be listed (attempts: 1): A"},
        {Kind::kListed, "", 4, false, nullptr},
        {Kind::kFailed, "A", 11, true, "the stored users cannot be listed (attempts: 1): A"},
        // Members passed over: the listing stands, the stretch of failures is over.
        {Kind::kPartial, "P", 12, true, nullptr},
        {Kind::kPartial, "P", 12, false, nullptr},
    };
    const Clock::time_point start = Clock::now();
    std::size_t said = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.reason) + " at minute " + std::to_string(step.minute));
        const Clock::time_point at = start + std::chrono::minutes(step.minute);
        if (step.kind == Kind::kListed) {
            trouble_.Listed();
        } else {
            trouble_.Failed(Error(step.reason), step.kind == Kind::kPartial, at);
        }
        const auto failed = lines("failed to retrieve users");
        said += step.logged ? 1 : 0;
        ASSERT_EQ(failed.size(), said);
        if (step.logged) {
            EXPECT_NE(failed.back().find("\"error\":\"" + std::string(step.reason) + "\""),
                      std::string::npos)
                << failed.back();
        }
        EXPECT_EQ(monitor_.Reason(),
                  step.told == nullptr ? std::nullopt : std::optional<std::string>(step.told));
    }
}

TEST_F(ListingTroubleTest, HoldIsSaidOnceAndShownUntilApplied) {
    trouble_.Held(0, 300, 300);
    trouble_.Held(10, 300, 290);
    ASSERT_EQ(lines("stored users held back: the listing would remove most active users").size(),
              1u);
    EXPECT_EQ(monitor_.Reason(),
              "the store lists 10 users, which would remove 290 of the 300 active users: none is "
              "changed until it lists them");
    // A failure meanwhile is the reason while it lasts; the hold stands behind it.
    trouble_.Failed(Error("EOF"), false);
    EXPECT_EQ(monitor_.Reason(), "the stored users cannot be listed (attempts: 1): EOF");
    trouble_.Listed();
    EXPECT_TRUE(monitor_.Reason()->starts_with("the store lists 10 users")) << *monitor_.Reason();

    trouble_.Applied();
    EXPECT_EQ(monitor_.Reason(), std::nullopt);
    trouble_.Held(0, 300, 300);  // another hold
    EXPECT_EQ(lines("stored users held back: the listing would remove most active users").size(),
              2u);
}

}  // namespace
}  // namespace skerro::delivery::vless
