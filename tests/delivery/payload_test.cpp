/*
 * Checks how ClassifyPayload turns an event's text into a kind and a key. The markers are
 * case-sensitive and count anywhere in the text, with vless_up_ winning over vless_down_, but only
 * the marker that decided is cut, and only from the start.
 */
#include "delivery/vless/payload.h"

#include <gtest/gtest.h>

namespace skerro::delivery::vless {
namespace {

using Kind = EventAction::Kind;

TEST(PayloadTest, ClassifiesByMarkerAnywhereAndStripsOnlyAtTheStart) {
    struct Case {
        std::string payload;
        Kind kind;
        std::string key;
    };
    // The marker is cut once, so "vless_up_vless_up_k" leaves "vless_up_k". A bare marker keeps
    // its kind with an empty key, so an empty key alone does not mean kUnknown.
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

}  // namespace
}  // namespace skerro::delivery::vless
