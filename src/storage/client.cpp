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

namespace {

std::shared_ptr<const Connector> connectorFor(std::shared_ptr<const Dialer> dialer,
                                              Client::Options& options) {
    if (options.sentinels != nullptr) {
        return std::make_shared<Connector>(std::move(dialer), std::move(options.sentinels),
                                           std::move(options.password));
    }
    return std::make_shared<Connector>(std::move(dialer),
                                       EndpointFor(options.address, std::move(options.password)));
}

}  // namespace

Client::Client(std::shared_ptr<const Dialer> dialer, Options options)
    : connector_(connectorFor(std::move(dialer), options)), pool_(connector_, options.pool) {}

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
        const bool retryable = IsRetryable(lease.error());
        return {std::unexpected(std::move(lease).error()), retryable, false};
    }
    std::size_t sent = 0;
    if (auto written = (*lease)->Send(command, sent); !written) {
        lease->Discard();
        return {std::unexpected(std::move(written).error()), true, sent > 0};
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
            if (IsReadOnlyReply(reply->text)) {
                // The master became a replica under us: the pool's other connections went to
                // the same server.
                lease->Discard();
                pool_.Retire();
            }
            const bool retryable = IsRetryableErrorReply(reply->text);
            return {Fail(std::move(reply->text), ErrorCode::kRefused), retryable, false};
        }
        return {std::move(reply), false, false};
    }
}

std::vector<Result<Reply>> Client::Pipeline(std::span<const std::string> commands) {
    std::vector<Result<Reply>> results;
    results.reserve(commands.size());
    // Every command without a result fails with `error`; those starting at or after byte `sent`
    // of the pipeline certainly never left.
    auto failTheRest = [&](const Error& error, std::size_t sent) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < results.size(); ++i) start += commands[i].size();
        for (std::size_t i = results.size(); i < commands.size(); ++i) {
            Error failed = error;
            failed.notApplied = start >= sent;
            start += commands[i].size();
            results.push_back(std::unexpected(std::move(failed)));
        }
    };

    auto lease = pool_.Take();
    if (!lease) {
        failTheRest(lease.error(), 0);
        return results;
    }
    std::string bytes;
    for (const std::string& command : commands) bytes += command;
    std::size_t sent = 0;
    bool readOnly = false;  // the master became a replica under us
    if (auto written = (*lease)->Send(bytes, sent); !written) {
        // Replies to what did leave may be on their way, but the connection is of no further
        // use: their fate stays unknown.
        lease->Discard();
        failTheRest(written.error(), sent);
        return results;
    }
    while (results.size() < commands.size()) {
        auto reply = (*lease)->Receive();
        if (!reply) {
            lease->Discard();
            failTheRest(reply.error(), bytes.size());
            return results;
        }
        if (reply->type == ReplyType::kPush) continue;  // no answer to a command
        if (reply->type == ReplyType::kError) {
            readOnly = readOnly || IsReadOnlyReply(reply->text);
            results.push_back(Fail(std::move(reply->text), ErrorCode::kRefused, true));
        } else {
            results.push_back(std::move(*reply));
        }
    }
    if (readOnly) {
        lease->Discard();
        pool_.Retire();
    }
    return results;
}

std::unique_ptr<PubSub> Client::Subscribe(std::string channel) {
    auto subscription = std::make_unique<PubSub>(connector_, std::move(channel));
    subscription->Start();
    return subscription;
}

}  // namespace skerro::storage
