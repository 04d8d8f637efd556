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
    Result<Reply> waited = Fail("no WAIT sent");
};

namespace {

std::shared_ptr<const Connector> connectorFor(std::shared_ptr<const Dialer> dialer,
                                              Client::Options& options) {
    Connector::Checks checks{.log = std::make_shared<const Logger>(std::move(options.logger)),
                             .settings = options.checkSettings,
                             .stake = std::move(options.evictionStake)};
    if (options.sentinels != nullptr) {
        return std::make_shared<Connector>(std::move(dialer), std::move(options.sentinels),
                                           std::move(options.password), std::move(checks));
    }
    return std::make_shared<Connector>(std::move(dialer),
                                       EndpointFor(options.address, std::move(options.password)),
                                       std::move(checks));
}

// What WAIT answered: the count, or why there is none.
void readWait(Replicated& replicated, Result<Reply> waited) {
    if (!waited) {
        replicated.waitFailed = std::move(waited).error();
    } else if (waited->type == ReplyType::kError) {
        replicated.waitFailed = Error(std::move(waited->text), ErrorCode::kRefused);
    } else if (waited->type != ReplyType::kInteger) {
        replicated.waitFailed = Error("redis: unexpected answer to WAIT");
    } else {
        replicated.acknowledged = static_cast<int>(waited->integer);
    }
}

}  // namespace

Client::Client(std::shared_ptr<const Dialer> dialer, Options options)
    : connector_(connectorFor(std::move(dialer), options)),
      pool_(connector_, options.pool),
      replication_(options.replication) {}

Result<Reply> Client::Do(std::span<const std::string_view> args, Repeat repeat) {
    SKERRO_ASSIGN_OR_RETURN(Replicated done, run(args, repeat, false));
    return std::move(done.reply);
}

Result<Replicated> Client::DoReplicated(std::span<const std::string_view> args, Repeat repeat) {
    return run(args, repeat, replication_.replicas > 0);
}

Result<Replicated> Client::run(std::span<const std::string_view> args, Repeat repeat,
                               bool replicated) {
    std::string command;
    AppendCommand(command, args);
    std::string wait;
    if (replicated) {
        const std::string replicas = std::to_string(replication_.replicas);
        const std::string timeout = std::to_string(replication_.timeout.count());
        const std::string_view waitArgs[] = {"WAIT", replicas, timeout};
        AppendCommand(wait, waitArgs);
    }
    bool mayHaveApplied = false;
    for (int number = 1;; ++number) {
        Attempt outcome = attempt(command, wait);
        mayHaveApplied = mayHaveApplied || outcome.mayHaveApplied;
        if (outcome.result) {
            Replicated done{.reply = std::move(*outcome.result)};
            if (replicated) {
                done.asked = replication_.replicas;
                readWait(done, std::move(outcome.waited));
            }
            return done;
        }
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

namespace {

// The next reply that answers a command: out-of-band pushes are passed over.
Result<Reply> nextAnswer(Connection& connection) {
    while (true) {
        Result<Reply> reply = connection.Receive();
        if (!reply || reply->type != ReplyType::kPush) return reply;
    }
}

}  // namespace

Client::Attempt Client::attempt(std::string_view command, std::string_view wait) {
    auto lease = pool_.Take();
    if (!lease) {
        // Opening failed before the command left: a broken connection, or a busy server.
        const bool retryable = IsRetryable(lease.error());
        return {std::unexpected(std::move(lease).error()), retryable, false};
    }
    std::size_t sent = 0;
    const std::string bytes = std::string(command) + std::string(wait);
    if (auto written = (*lease)->Send(bytes, sent); !written) {
        lease->Discard();
        return {std::unexpected(std::move(written).error()), true, sent > 0};
    }
    Result<Reply> reply = nextAnswer(**lease);
    if (!reply) {
        lease->Discard();
        // Only a connection that broke is worth another attempt; garbled replies are not.
        const bool broken = reply.error().code == ErrorCode::kUnavailable;
        return {std::move(reply), broken, true};
    }
    Attempt outcome{std::move(reply), false, false};
    if (!wait.empty()) {
        // Read whatever the command's fate, so that the connection stays in step.
        outcome.waited = nextAnswer(**lease);
        if (!outcome.waited) lease->Discard();
    }
    if (outcome.result->type == ReplyType::kError) {
        std::string text = std::move(outcome.result->text);
        if (IsReadOnlyReply(text)) {
            // The master became a replica under us: the pool's other connections went to the
            // same server.
            lease->Discard();
            pool_.Retire();
        }
        outcome.retryable = IsRetryableErrorReply(text);
        outcome.result = Fail(std::move(text), ErrorCode::kRefused);
    }
    return outcome;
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
