#include "delivery/vless/accounting/cumulative/node_lease.h"

#include "common/stoppable_sleep.h"

namespace skerro::delivery::vless {

using logger::Err;
using logger::Text;

NodeLease::NodeLease(std::string node, Instance self,
                     std::shared_ptr<repository::CounterCharges> store,
                     std::shared_ptr<logger::Logger> logger, Monitor& monitor)
    : node_(std::move(node)),
      self_(std::move(self)),
      instanceText_(self_.Text()),
      store_(std::move(store)),
      logger_(std::move(logger)),
      monitor_(monitor) {}

NodeLease::~NodeLease() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void NodeLease::Start() {
    if (thread_.joinable()) return;
    renew();
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void NodeLease::run(const std::stop_token& stop) {
    while (SleepFor(kRenewal, stop)) renew();
}

void NodeLease::renew() {
    std::lock_guard guard(lock_);
    std::string replacing;
    Result<repository::NodeHold> hold = store_->HoldNode(node_, instanceText_, kLength, replacing);
    // A holder that was a daemon of this machine and has ended (a kill) is taken over at once,
    // not when its lease runs out.
    if (hold && !hold->held) {
        if (auto holder = Instance::Parse(hold->holder); holder && self_.EndedHere(*holder)) {
            hold = store_->HoldNode(node_, instanceText_, kLength, hold->holder);
        }
    }
    // A store away leaves the lease to run out there: charges fail meanwhile, and say so.
    if (!hold) return;
    if (hold->held) {
        const bool took = !std::exchange(held_, true);
        if (heldElsewhere_) {
            heldElsewhere_.reset();
            monitor_.NodeHeldElsewhere(std::nullopt);
        }
        if (took) {
            logger_->Info("holding the node", Text("node", node_), Text("instance", instanceText_));
        }
        return;
    }
    heldBy(hold->holder);
}

bool NodeLease::HeldElsewhere() {
    {
        std::lock_guard guard(lock_);
        if (held_) return false;
    }
    renew();
    std::lock_guard guard(lock_);
    return heldElsewhere_.has_value();
}

void NodeLease::Lost(const std::string& holder) {
    std::lock_guard guard(lock_);
    heldBy(holder);
}

void NodeLease::heldBy(const std::string& holder) {
    held_ = false;
    // A lease that ran out is taken again at the next word with the store.
    if (holder.empty() || heldElsewhere_ == holder) return;
    heldElsewhere_ = holder;
    logger_->Error("another daemon holds the node", Text("node", node_), Text("holder", holder),
                   Text("instance", instanceText_));
    monitor_.NodeHeldElsewhere(holder);
}

void NodeLease::Release() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard guard(lock_);
    if (!std::exchange(held_, false)) return;
    if (Status released = store_->ReleaseNode(node_, instanceText_); !released) {
        logger_->Error("failed to let the node go", Text("node", node_), Err(released.error()));
    }
}

}  // namespace skerro::delivery::vless
