#include "delivery/vless/payload.h"

#include <gtest/gtest.h>

#include "delivery/vless/accounting/usage.h"

namespace skerro::delivery::vless {
namespace {

using Kind = EventAction::Kind;

TEST(PayloadTest, ClassifiesByMarkerAnywhereAndStripsOnlyAtTheStart) {
    struct Case {
        std::string payload;
        Kind kind;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"vless_up_0123456789abcdef0123456789abcdef", Kind::kAdd,
         "0123456789abcdef0123456789abcdef"},
        {"vless_down_0123456789abcdef0123456789abcdef", Kind::kRemove,
         "0123456789abcdef0123456789abcdef"},
        {"prefix vless_up_key", Kind::kAdd, "prefix vless_up_key"},
        {"vless_down_x vless_up_y", Kind::kAdd, "vless_down_x vless_up_y"},
        {"x vless_down_y", Kind::kRemove, "x vless_down_y"},
        {"vless_up_key\n", Kind::kAdd, "key\n"},
        {"vless_up_", Kind::kAdd, ""},
        {"vless_down_", Kind::kRemove, ""},
        {"vless_up_vless_up_k", Kind::kAdd, "vless_up_k"},
        {"VLESS_UP_key", Kind::kUnknown, ""},
        {"vless_upkey", Kind::kUnknown, ""},
        {"", Kind::kUnknown, ""},
        {" vless_dow n_", Kind::kUnknown, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EventAction action = ClassifyPayload(c.payload);
        EXPECT_EQ(action.kind, c.kind);
        EXPECT_EQ(action.key, c.key);
    }
}

TEST(UsageTest, BytesBecomeMebibytes) {
    EXPECT_EQ(UsageInMebibytes(1'048'576, 0), 1.0);
    EXPECT_EQ(UsageInMebibytes(524'288, 524'288), 1.0);
    EXPECT_EQ(UsageInMebibytes(1'536, 0), 0.00146484375);
    EXPECT_EQ(UsageInMebibytes(1'000'000'000, 2'000'000'000), 2861.02294921875);
    EXPECT_EQ(UsageInMebibytes(0, -1'048'576), -1.0);
    // A sum beyond the 64-bit range is the true one, never wrapped into a credit.
    EXPECT_EQ(UsageInMebibytes(INT64_MAX, 1), 8'796'093'022'208.0);            // 2^63 B
    EXPECT_EQ(UsageInMebibytes(INT64_MAX, INT64_MAX), 17'592'186'044'416.0);   // ~2^64 B
    EXPECT_EQ(UsageInMebibytes(INT64_MIN, -1), -8'796'093'022'208.0);          // -2^63-1 B
    EXPECT_EQ(UsageInMebibytes(INT64_MIN, INT64_MIN), -17'592'186'044'416.0);  // -2^64 B
}

}  // namespace
}  // namespace skerro::delivery::vless
