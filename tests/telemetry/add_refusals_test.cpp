// A proxy that refuses every add, told apart from one that refuses a few users, from a user the
// proxy holds already, and from a proxy that cannot be reached.

#include "telemetry/add_refusals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skerro::telemetry {
namespace {

using CallResult = AddRefusals::CallResult;

const Error kNoSuchInbound("rpc error: code = NotFound desc = inbound wrong not found",
                           ErrorCode::kNotFound);
const Error kBadId("rpc error: code = Unknown desc = invalid id", ErrorCode::kRefused);
const Error kHeld("rpc error: code = Unknown desc = already exists", ErrorCode::kAlreadyExists);
const Error kNoProxy("rpc error: code = Unavailable desc = failed to connect",
                     ErrorCode::kUnavailable);

// One add's outcome, by a letter: o taken, e held already, r refused (no such inbound), b refused
// (a bad id), u no proxy.
void see(AddRefusals& refusals, char outcome, std::size_t activeUsers) {
    switch (outcome) {
        case 'o':
            return refusals.Saw(CallResult::kOk, nullptr, activeUsers);
        case 'e':
            return refusals.Saw(CallResult::kExists, &kHeld, activeUsers);
        case 'r':
            return refusals.Saw(CallResult::kError, &kNoSuchInbound, activeUsers);
        case 'b':
            return refusals.Saw(CallResult::kError, &kBadId, activeUsers);
        case 'u':
            return refusals.Saw(CallResult::kUnreachable, &kNoProxy, activeUsers);
    }
    FAIL() << "no outcome " << outcome;
}

TEST(AddRefusalsTest, EveryAddRefusedIsToldOnceAsManyAsTheActiveUsersAreRefusedInARow) {
    const std::string refusing =
        "the proxy refuses every add: rpc error: code = NotFound desc = inbound wrong not found";
    struct Case {
        const char* name;
        std::size_t activeUsers;
        std::string outcomes;
        // What is told, each with the number of the outcome (from 1) that told it; "" for the end.
        std::vector<std::pair<int, std::string>> told;
    };
    const std::vector<Case> cases = {
        {"one user, a wrong tag", 1, "r", {{1, refusing}}},
        {"three users, told at the third", 3, "rrr", {{3, refusing}}},
        {"many users, told at the sixteenth", 1000, std::string(16, 'r'), {{16, refusing}}},
        {"taken again ends it", 2, "rrro", {{2, refusing}, {3, refusing}, {4, ""}}},
        {"held already ends it too", 1, "re", {{1, refusing}, {2, ""}}},
        {"one bad user among many, cycle after cycle", 100, "eebeeebeeeb", {}},
        {"refusals broken by a taken add start again", 3, "rrorr", {}},
        {"no proxy is no refusal", 1, "uuuu", {}},
        {"no proxy neither breaks a run nor adds to it", 3, "rruur", {{5, refusing}}},
        {"adds taken alone tell nothing", 1, "oeoe", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, std::string>> told;
        int step = 0;
        AddRefusals refusals([&](std::optional<std::string> reason) {
            told.emplace_back(step, reason.value_or(""));
        });
        for (char outcome : c.outcomes) {
            ++step;
            see(refusals, outcome, c.activeUsers);
        }
        EXPECT_EQ(told, c.told);
    }
}

}  // namespace
}  // namespace skerro::telemetry
