#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "storage/connection.h"
#include "storage/connector.h"

namespace skerro::storage {

// A message published on a subscribed channel.
struct PubSubMessage {
    std::string channel;
    std::string payload;
};

// A subscription to one channel on a connection of its own, outside the pool. Used by one
// thread, but for Interrupt. With Sentinels, a master that moves to another address interrupts
// it: the subscription may still be held by the old master, which no longer gets the messages.
class PubSub {
public:
    PubSub(std::shared_ptr<const Connector> connector, std::string channel);

    // Opens the connection and waits until the server confirms the subscription, so that a
    // message published after this returns is received. A failure is kept quiet: the next
    // Receive tries again.
    void Start();

    // Waits without limit for the next message, passing over subscription confirmations and
    // pongs. A connection that fails is reported through the diagnostics, dropped, and its
    // error returned; so is one that sends any other reply, whose error is the reply. The next
    // call subscribes again on a new connection, and returns the error if that fails.
    [[nodiscard]] Result<PubSubMessage> Receive();

    // Subscribes on a new connection, unless it holds a subscribed one.
    [[nodiscard]] Status Subscribe();

    // Whether it holds a subscribed connection now.
    bool Subscribed() const { return connection_ != nullptr; }

    // Ends the connection it holds, so that a Receive waiting on it, or the next, returns the
    // error "redis: store master moved" and the call after subscribes again. Safe from any
    // thread.
    void Interrupt();

private:
    void hold(std::unique_ptr<Connection> connection);
    void drop();

    std::shared_ptr<const Connector> connector_;
    std::string channel_;
    std::unique_ptr<Connection> connection_;
    std::mutex interruptLock_;
    int interruptFd_ = -1;  // connection_'s descriptor while it is held
    std::atomic<bool> interrupted_ = false;
    std::shared_ptr<void> moves_;  // last: no Interrupt comes once it goes
};

}  // namespace skerro::storage
