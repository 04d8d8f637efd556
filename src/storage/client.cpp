#include "storage/client.h"

#include <thread>

#include "storage/command_writer.h"
#include "storage/retry.h"

namespace skerro::storage {

// The outcome of one attempt: the reply or the error, whether another attempt may help, and
// whether the command's bytes may have reached the server.
struct Client::Attempt {
    Result<Reply> result;
    bool retryable = false;
    bool mayHaveApplied = false;
};

Client::Client(std::shared_ptr<const Dialer> dialer, Options options)
    : connector_(std::make_shared<Connector>(
          std::move(dialer), EndpointFor(options.address, std::move(options.password)))),
      pool_(connector_, options.pool) {}

Result<Reply> Client::Do(std::span<const std::string_view> args, Repeat repeat) {
    std::string command;
    AppendCommand(command, args);
    bool mayHaveApplied = false;
    for (int number = 1;; ++number) {
        Attempt outcome = attempt(command);
        mayHaveApplied = mayHaveApplied || outcome.mayHaveApplied;
        if (outcome.result) return std::move(outcome.result);
        const bool again = outcome.retryable && number < kMaxAttempts &&
                           !(repeat == Repeat::kOnce && outcome.mayHaveApplied);
        if (!again) {
            Error error = std::move(outcome.result).error();
            error.notApplied = !mayHaveApplied;
            return std::unexpected(std::move(error));
        }
        std::this_thread::sleep_for(RetryBackoff(number));
    }
}

Client::Attempt Client::attempt(std::string_view command) {
    auto lease = pool_.Take();
    if (!lease) {
        // Opening failed before the command left: a broken connection, or a busy server.
        const Error& error = lease.error();
        const bool retryable =
            error.code == ErrorCode::kUnavailable ||
            (error.code == ErrorCode::kRefused && IsRetryableErrorReply(error.message));
        return {std::unexpected(std::move(lease).error()), retryable, false};
    }
    bool anySent = false;
    if (auto sent = (*lease)->Send(command, anySent); !sent) {
        lease->Discard();
        return {std::unexpected(std::move(sent).error()), true, anySent};
    }
    while (true) {
        auto reply = (*lease)->Receive();
        if (!reply) {
            lease->Discard();
            // Only a connection that broke is worth another attempt; garbled replies are not.
            const bool broken = reply.error().code == ErrorCode::kUnavailable;
            return {std::move(reply), broken, true};
        }
        // Out-of-band pushes are no answer to the command.
        if (reply->type == ReplyType::kPush) continue;
        if (reply->type == ReplyType::kError) {
            const bool retryable = IsRetryableErrorReply(reply->text);
            return {Fail(std::move(reply->text), ErrorCode::kRefused), retryable, false};
        }
        return {std::move(reply), false, false};
    }
}

std::unique_ptr<PubSub> Client::Subscribe(std::string channel) {
    auto subscription = std::make_unique<PubSub>(connector_, std::move(channel));
    subscription->Start();
    return subscription;
}

}  // namespace skerro::storage
