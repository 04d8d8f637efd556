// The adds refused at start that leave users without service, apart from users the proxy holds
// already and from a proxy that cannot be reached.

#include "delivery/vless/refused_adds.h"

#include <gtest/gtest.h>

#include <vector>

namespace skerro::delivery::vless {
namespace {

// Failures go in one by one through Note, and Refused sums them up. In the third row held and
// noProxy are passed over and noInbound counts twice, which gives 2 users and noInbound's message.
TEST(RefusedAddsTest, CountsRefusalsButForUsersHeldAndNoProxyAndKeepsTheFirst) {
    const Error held("rpc error: code = AlreadyExists desc = held", ErrorCode::kAlreadyExists);
    const Error noProxy("rpc error: code = Unavailable desc = refused", ErrorCode::kUnavailable);
    // Here kNotFound is about the inbound, not the user, so it counts as a refusal.
    const Error noInbound("rpc error: code = NotFound desc = inbound x not found",
                          ErrorCode::kNotFound);
    const Error badId("rpc error: code = Unknown desc = invalid id", ErrorCode::kRefused);
    struct Case {
        const char* name;
        std::vector<Error> failures;
        std::size_t refused;  // 0: none told
        std::string first;
    };
    const std::vector<Case> cases = {
        {"nothing failed", {}, 0, ""},
        {"users held already, a proxy away", {held, noProxy, held}, 0, ""},
        {"a wrong inbound", {held, noInbound, noProxy, noInbound}, 2, noInbound.message},
        {"the first refusal is kept", {badId, noInbound, noInbound}, 3, badId.message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefusedAdds refused;
        for (const Error& failure : c.failures) refused.Note(failure);
        const auto summary = refused.Refused();
        // With nothing to tell, the result is an empty optional and not a summary of 0 users, so
        // there is nothing further to compare.
        if (c.refused == 0) {
            EXPECT_FALSE(summary.has_value());
            continue;
        }
        // Has to be an ASSERT: the lines below dereference the optional.
        ASSERT_TRUE(summary.has_value());
        EXPECT_EQ(summary->users, c.refused);
        EXPECT_EQ(summary->first.message, c.first);
    }
}

}  // namespace
}  // namespace skerro::delivery::vless
