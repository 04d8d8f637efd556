/*
 * Pins the exact wording of the status line built from a StatusFacts value and of the note built
 * from a failure's time and message. Whole strings are compared, so plurals, rounding, separators
 * and the order of the parts all count.
 */
#include "telemetry/status.h"

#include <gtest/gtest.h>

#include <ctime>

namespace skerro::telemetry {
namespace {

using namespace std::chrono_literals;
using Phase = StatusFacts::Phase;

// The braces fill StatusFacts by position, so this list must follow the order of its fields.
StatusFacts facts(Phase phase, std::size_t users,
                  std::optional<StatusFacts::Cycle> lastCycle = std::nullopt,
                  std::string failure = "", std::string stuck = "") {
    return {phase, users, lastCycle, std::move(failure), std::move(stuck)};
}

TEST(StatusTest, LineOfEachPhase) {
    // Seconds show two decimals and MiB one: 840 ms gives 0.84 s, 1523.46 gives 1523.5. While
    // stopping, neither the 5 users nor the failure "x" is shown.
    const std::pair<StatusFacts, const char*> cases[] = {
        {facts(Phase::kRegistering, 100000), "registering 100000 users"},
        {facts(Phase::kRegistering, 1), "registering 1 user"},
        {facts(Phase::kServing, 0), "serving 0 users"},
        {facts(Phase::kServing, 1234, StatusFacts::Cycle{840ms, 1523.46}),
         "serving 1234 users; last cycle 0.84 s, 1523.5 MiB charged"},
        {facts(Phase::kServing, 2, StatusFacts::Cycle{12s, 0},
               "10:42:17: the store refused a charge: OOM"),
         "serving 2 users; last cycle 12.00 s, 0.0 MiB charged; last failure 10:42:17: the store "
         "refused a charge: OOM"},
        {facts(Phase::kServing, 2, std::nullopt, "", "the accounting cycle has run for 11 s"),
         "serving 2 users; STUCK: the accounting cycle has run for 11 s"},
        {facts(Phase::kStopping, 5, std::nullopt, "x"), "stopping"},
    };
    for (const auto& [facts, line] : cases) EXPECT_EQ(StatusLine(facts), line);
}

TEST(StatusTest, FailureNoteCannotStartAnotherAssignmentAndStaysShort) {
    std::tm local{};
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 7;
    local.tm_mday = 1;
    local.tm_year = 126;
    // A negative value leaves mktime to work out whether summer time applies, so the local hour
    // stays 9.
    local.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local));

    // Each control character becomes one space, so "\r\t" leaves two.
    EXPECT_EQ(FailureNote(at, "ERR x\nWATCHDOG=1\r\tREADY=1"),
              "09:05:07: ERR x WATCHDOG=1  READY=1");

    // Cut before a character of two bytes rather than through it.
    const std::string longText = std::string(159, 'a') + "\xC3\xA9" + "tail";
    // The text may take 160 bytes. Here byte 160 is the first half of the two-byte character, so
    // 159 are kept and "..." added; exactly 160 pass whole.
    EXPECT_EQ(FailureNote(at, longText), "09:05:07: " + std::string(159, 'a') + "...");
    EXPECT_EQ(FailureNote(at, std::string(160, 'b')), "09:05:07: " + std::string(160, 'b'));
}

}  // namespace
}  // namespace skerro::telemetry
