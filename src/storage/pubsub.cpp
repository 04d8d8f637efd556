/*
 * Subscribes to one channel and hands back its messages one at a time, subscribing again when no
 * connection is held. Receive goes through Subscribe first, then reads replies and sorts them with
 * classify; a failed read or an unplaceable reply ends in drop. Once Subscribe returns, a non-null
 * connection_ means a confirmed subscription, so its failure paths after hold must clear it.
 * Interrupt may run on another thread and reaches the connection only through interruptFd_,
 * guarded by interruptLock_.
 */
#include "storage/pubsub.h"

#include <sys/socket.h>

#include <string_view>

#include "storage/command_writer.h"
#include "storage/logger.h"

namespace skerro::storage {
namespace {

// What a reply on the subscription is, by its first element.
enum class Kind { kMessage, kPassOver, kOther };

Kind classify(const Reply& reply) {
    // RESP3 sends pub/sub replies as pushes, RESP2 as arrays.
    if (reply.type == ReplyType::kSimpleString) {
        return reply.text == "PONG" ? Kind::kPassOver : Kind::kOther;
    }
    if (reply.type != ReplyType::kPush && reply.type != ReplyType::kArray) return Kind::kOther;
    if (reply.elements.empty() || reply.elements[0].type != ReplyType::kBulkString) {
        return Kind::kOther;
    }
    const std::string_view kind = reply.elements[0].text;
    if (kind == "message") {
        // Receive moves elements 1 and 2 out without further checks, so the exact shape is settled
        // here.
        const bool strings = reply.elements.size() == 3 &&
                             reply.elements[1].type == ReplyType::kBulkString &&
                             reply.elements[2].type == ReplyType::kBulkString;
        return strings ? Kind::kMessage : Kind::kOther;
    }
    if (kind == "subscribe" || kind == "unsubscribe" || kind == "psubscribe" ||
        kind == "punsubscribe" || kind == "ssubscribe" || kind == "sunsubscribe" ||
        kind == "pong") {
        return Kind::kPassOver;
    }
    return Kind::kOther;
}

Error unexpectedReply(const Reply& reply) {
    if (reply.type == ReplyType::kError) return Error(reply.text, ErrorCode::kRefused);
    // An aggregate is named by its first element's text, which is empty if that element is, say,
    // an integer. The text is cut to 64 bytes to keep the error short.
    std::string kind = reply.IsAggregate() && !reply.elements.empty() ? reply.elements[0].text
                                                                      : std::string(reply.text);
    return Error("redis: unexpected pubsub reply \"" + kind.substr(0, 64) + "\"");
}

}  // namespace

PubSub::PubSub(std::shared_ptr<const Connector> connector, std::string channel)
    : connector_(std::move(connector)), channel_(std::move(channel)) {
    // The callback captures this, which stays valid because the mutex member makes the object
    // neither copyable nor movable.
    moves_ = connector_->OnMasterMove([this] { Interrupt(); });
}

void PubSub::Interrupt() {
    std::lock_guard guard(interruptLock_);
    if (interruptFd_ < 0) return;
    // Set before the shutdown, so that a reader woken by it already finds the flag. The descriptor
    // is shut down but not closed: closing it remains the connection's job.
    interrupted_ = true;
    ::shutdown(interruptFd_, SHUT_RDWR);
}

void PubSub::hold(std::unique_ptr<Connection> connection) {
    std::lock_guard guard(interruptLock_);
    connection_ = std::move(connection);
    interruptFd_ = connection_->Fd();
}

void PubSub::drop() {
    // Under the lock: Interrupt must not shut down a descriptor that was closed and reused.
    std::lock_guard guard(interruptLock_);
    connection_.reset();
    interruptFd_ = -1;
}

void PubSub::Start() { (void)Subscribe(); }

Status PubSub::Subscribe() {
    if (connection_ != nullptr) return {};
    SKERRO_ASSIGN_OR_RETURN(Connection opened, connector_->Open());
    // Cleared before hold publishes the descriptor; clearing it afterwards could erase an
    // Interrupt that had just hit the new connection.
    interrupted_ = false;
    hold(std::make_unique<Connection>(std::move(opened)));
    std::string command;
    const std::string_view args[] = {"SUBSCRIBE", channel_};
    AppendCommand(command, args);
    std::size_t sent = 0;
    if (auto written = connection_->Send(command, sent); !written) {
        drop();
        return written;
    }
    while (true) {
        auto reply = connection_->Receive();
        if (!reply) {
            drop();
            return std::unexpected(std::move(reply).error());
        }
        if (reply->type == ReplyType::kError) {
            drop();
            return Fail(std::move(reply->text), ErrorCode::kRefused);
        }
        // Other replies that come before the confirmation are discarded and the wait goes on. The
        // element check is needed because a simple PONG also passes classify but has no elements.
        if (classify(*reply) == Kind::kPassOver && !reply->elements.empty() &&
            reply->elements[0].text == "subscribe") {
            return {};
        }
    }
}

Result<PubSubMessage> PubSub::Receive() {
    SKERRO_TRY(Subscribe());
    while (true) {
        auto reply = connection_->Receive();
        if (!reply) {
            connector_->Log().Printf("redis: discarding bad PubSub connection: %s", reply.error());
            drop();
            // Read after drop has set the descriptor to -1: from then on Interrupt returns early,
            // so the flag can no longer change under this test.
            if (interrupted_) return Fail("redis: store master moved", ErrorCode::kUnavailable);
            return std::unexpected(std::move(reply).error());
        }
        switch (classify(*reply)) {
            case Kind::kMessage:
                return PubSubMessage{std::move(reply->elements[1].text),
                                     std::move(reply->elements[2].text)};
            case Kind::kPassOver:
                continue;
            case Kind::kOther:
                // What else the connection holds can no longer be told apart from messages.
                drop();
                return std::unexpected(unexpectedReply(*reply));
        }
    }
}

}  // namespace skerro::storage
