/*
 * Finds a marker in an event payload and returns the action with a key that is a view, so the
 * payload's bytes must outlive the result.
 */
#include "delivery/vless/payload.h"

namespace skerro::delivery::vless {
namespace {

constexpr std::string_view kUpMarker = "vless_up_";
constexpr std::string_view kDownMarker = "vless_down_";

// "vless_up_7" gives "7"; "xvless_up_7" stays whole.
std::string_view keyAfter(std::string_view payload, std::string_view marker) {
    return payload.starts_with(marker) ? payload.substr(marker.size()) : payload;
}

}  // namespace

EventAction ClassifyPayload(std::string_view payload) {
    if (payload.find(kUpMarker) != std::string_view::npos) {
        return {EventAction::Kind::kAdd, keyAfter(payload, kUpMarker)};
    }
    if (payload.find(kDownMarker) != std::string_view::npos) {
        return {EventAction::Kind::kRemove, keyAfter(payload, kDownMarker)};
    }
    return {EventAction::Kind::kUnknown, {}};
}

}  // namespace skerro::delivery::vless
