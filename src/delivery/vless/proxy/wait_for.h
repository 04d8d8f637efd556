#pragma once

#include <future>
#include <memory>
#include <utility>

namespace skerro::delivery::vless {

// Starts an asynchronous operation through `start`, which is given the completion to hand it,
// and waits for the value that completion receives. The promise is shared with the completion,
// which may still be returning from set_value when the waiter wakes.
template <typename Value, typename Start>
Value WaitFor(Start start) {
    auto outcome = std::make_shared<std::promise<Value>>();
    std::future<Value> future = outcome->get_future();
    start([outcome](Value value) { outcome->set_value(std::move(value)); });
    return future.get();
}

}  // namespace skerro::delivery::vless
