/*
 * Blocks until the due tick, then schedules from the actual wake time.
 */
#include "delivery/vless/ticker.h"

#include <thread>

namespace skerro::delivery::vless {

void Ticker::Wait() {
    std::this_thread::sleep_until(next_);
    Take(Clock::now());
}

}  // namespace skerro::delivery::vless
