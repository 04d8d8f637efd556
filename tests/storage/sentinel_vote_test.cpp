/*
 * Runs ChooseMaster over a table of sentinel views and compares the address it picks. A higher
 * epoch beats any number of sentinels with a lower one; the count decides only between equal
 * epochs, and list order only between equal counts.
 */
#include "storage/sentinel_vote.h"

#include <gtest/gtest.h>

#include <vector>

namespace skerro::storage {
namespace {

TEST(ChooseMaster, FollowsTheHighestEpochThenTheMostSentinelsThenTheFirstListed) {
    struct Case {
        const char* name;
        // An epoch given as {} means the sentinel told none. That ranks below a told epoch of 0,
        // so absent and zero must stay distinct.
        std::vector<SentinelView> views;
        std::string chosen;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"all agree", {{"s1", "a:1", 3}, {"s2", "a:1", 3}}, "a:1"},
        {"a stale one listed first loses to the epoch of the failover",
         {{"s1", "old:1", 3}, {"s2", "new:1", 4}},
         "new:1"},
        {"the epoch outweighs the number",
         {{"s1", "old:1", 3}, {"s2", "old:1", 3}, {"s3", "new:1", 4}},
         "new:1"},
        {"equal epochs: the majority",
         {{"s1", "b:1", 3}, {"s2", "a:1", 3}, {"s3", "a:1", 3}},
         "a:1"},
        {"no epoch told: the majority",
         {{"s1", "b:1", {}}, {"s2", "a:1", {}}, {"s3", "a:1", {}}},
         "a:1"},
        {"one that tells no epoch loses to one that does",
         {{"s1", "b:1", {}}, {"s2", "a:1", 0}},
         "a:1"},
        {"a tie: the first listed", {{"s1", "b:1", 3}, {"s2", "a:1", 3}}, "b:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChooseMaster(c.views), c.chosen);
    }
}

}  // namespace
}  // namespace skerro::storage
