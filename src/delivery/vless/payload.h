#pragma once

#include <string_view>

namespace skerro::delivery::vless {

// What an event payload asks for, and the user key it names.
struct EventAction {
    enum class Kind { kAdd, kRemove, kUnknown };
    Kind kind = Kind::kUnknown;
    std::string_view key;  // within the payload
};

// Classifies an event payload: "vless_up_" anywhere makes an add, else "vless_down_" anywhere a
// removal, else nothing. The marker is taken off only where the payload begins with it;
// otherwise the whole payload is the key. Nothing is trimmed and case matters.
EventAction ClassifyPayload(std::string_view payload);

}  // namespace skerro::delivery::vless
