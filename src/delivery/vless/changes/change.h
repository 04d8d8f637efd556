#pragma once

#include <cstdint>

namespace skerro::delivery::vless {

// What a change does to a user: puts it into the active set and the inbound, or takes it out.
enum class Change : std::uint8_t { kAdd, kRemove };

// The log message of a failed change.
inline const char* ChangeFailure(Change change) {
    return change == Change::kAdd ? "failed to add user" : "failed to remove user";
}

}  // namespace skerro::delivery::vless
