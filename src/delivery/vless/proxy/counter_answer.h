#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace skerro::delivery::vless {

// One counter of a query's answer: its name, valid only during the call, and its value.
using CounterVisit = std::function<void(std::string_view name, std::int64_t value)>;

// Reads the counters of a QueryStats answer straight from its bytes as they arrived, in pieces,
// without a message object per counter: the answer's field 1 (stat) repeated, each a Stat of
// field 1 (name) and field 2 (value, an int64 varint, absent when 0). Fields it does not know
// are passed over, as protobuf does. `visit` is given each counter in the answer's order.
// Returns how many counters it read, or why the bytes are no such answer (cut short, a varint
// of more than ten bytes, a length beyond the answer, a group).
Result<std::size_t> ReadCounterAnswer(std::span<const std::string_view> pieces,
                                      const CounterVisit& visit);

}  // namespace skerro::delivery::vless
