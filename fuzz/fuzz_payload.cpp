// Event payloads and user keys: the classification follows its rule for any payload, and the
// key/UUID conversions hold their shape for any key.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/vless/payload.h"
#include "repository/user_key.h"

namespace {

using skerro::delivery::vless::ClassifyPayload;
using skerro::delivery::vless::EventAction;

std::string withoutDashes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != '-') out += c;
    }
    return out;
}

void checkClassification(std::string_view payload) {
    const EventAction action = ClassifyPayload(payload);
    const bool up = payload.find("vless_up_") != std::string_view::npos;
    const bool down = payload.find("vless_down_") != std::string_view::npos;
    using Kind = EventAction::Kind;
    const Kind expected = up ? Kind::kAdd : down ? Kind::kRemove : Kind::kUnknown;
    if (action.kind != expected) std::abort();
    if (expected == Kind::kUnknown) return;
    const std::string_view marker = up ? "vless_up_" : "vless_down_";
    const std::string_view key =
        payload.starts_with(marker) ? payload.substr(marker.size()) : payload;
    if (action.key != key) std::abort();
}

void checkConversions(std::string_view key) {
    auto uuid = skerro::repository::UUIDOf(key);
    if (key.size() < skerro::repository::kMinUserKeyLength) {
        if (uuid) std::abort();
        return;
    }
    if (!uuid || uuid->size() != key.size() + 4) std::abort();
    for (std::size_t dash : {8, 13, 18, 23}) {
        if ((*uuid)[dash] != '-') std::abort();
    }
    // Only the four dashes were added.
    std::string cut = *uuid;
    for (std::size_t dash : {23, 18, 13, 8}) cut.erase(dash, 1);
    if (cut != key) std::abort();
    if (skerro::repository::UserKeyOf(*uuid) != withoutDashes(key)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkClassification(input);
    checkConversions(input);
    return 0;
}
