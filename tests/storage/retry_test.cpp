/*
 * Pins down RetryBackoff's range and cap, with random values passed in and with its own, and which
 * error replies IsRetryableErrorReply accepts.
 */
#include "storage/retry.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace skerro::storage {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(RetryBackoff, StaysWithinItsBoundsForEachAttempt) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        // The spread doubles with each attempt: 16 ms for the first, so waits from 8 ms up to just
        // under 24 ms, and 64 ms for the third.
        const nanoseconds spread = milliseconds(8) * (1 << attempt);
        EXPECT_EQ(RetryBackoff(attempt, 0), milliseconds(8));
        // The largest random value lands just below 8 ms + spread.
        const auto largest = static_cast<std::uint64_t>(spread.count()) - 1;
        EXPECT_EQ(RetryBackoff(attempt, largest), milliseconds(8) + spread - nanoseconds(1));
        // A random value equal to the spread wraps round to zero, leaving the bare 8 ms.
        EXPECT_EQ(RetryBackoff(attempt, largest + 1), milliseconds(8));
        for (int i = 0; i < 200; ++i) {
            const nanoseconds wait = RetryBackoff(attempt);
            EXPECT_GE(wait, milliseconds(8));
            EXPECT_LT(wait, milliseconds(8) + spread);
        }
    }
}

TEST(RetryBackoff, IsCappedAt512Milliseconds) {
    // 8 ms plus just under 1024 ms for attempt 7; 8 ms plus 600 ms for a far later one.
    EXPECT_EQ(RetryBackoff(7, 1'024'000'000 - 1), milliseconds(512));
    // The 600 ms must survive whole: wrapped at a 512 ms spread it would leave 88 ms, and a wait
    // of 96 ms.
    EXPECT_EQ(RetryBackoff(40, 600'000'000), milliseconds(512));
    EXPECT_LT(RetryBackoff(6, 0), milliseconds(512));
}

TEST(RetryableErrorReply, MatchesOnlyTheBusyServerAnswers) {
    for (const char* text : {"ERR max number of clients reached", "LOADING Redis is loading",
                             "READONLY You can't write against a read only replica.",
                             "CLUSTERDOWN The cluster is down", "TRYAGAIN Multiple keys"}) {
        EXPECT_TRUE(IsRetryableErrorReply(text)) << text;
    }
    // Near misses: one character past the full text, a code with nothing after it, and a code in
    // lower case.
    for (const char* text : {"ERR max number of clients reached!", "LOADING", "ERR other",
                             "WRONGPASS invalid username-password pair", "loading x",
                             "NOAUTH Authentication required."}) {
        EXPECT_FALSE(IsRetryableErrorReply(text)) << text;
    }
}

}  // namespace
}  // namespace skerro::storage
