#include "repository/charge_commands.h"

#include "common/float_text.h"
#include "repository/store_keys.h"
#include "storage/command_writer.h"

namespace skerro::repository {
namespace {

using storage::Reply;
using storage::ReplyType;

void append(std::vector<std::string>& commands, std::initializer_list<std::string_view> args) {
    storage::AppendCommand(commands.emplace_back(), {args.begin(), args.size()});
}

// One command's result inside the transaction's reply.
Result<Reply> resultIn(Reply element) {
    if (element.type == ReplyType::kError) {
        return Fail(std::move(element.text), ErrorCode::kRefused, true);
    }
    return element;
}

// Why a transaction that EXEC refused was discarded: the refusal of a decrement while it was
// queued (an out-of-memory store, a loading one), else EXEC's own.
Error whyDiscarded(Error exec, const Result<Reply>& daily, const Result<Reply>& total) {
    for (const Result<Reply>* queued : {&daily, &total}) {
        if (!*queued && queued->error().code == ErrorCode::kRefused) {
            exec.message = queued->error().message;
            break;
        }
    }
    return exec;
}

}  // namespace

std::string DecrementText(double usage) { return usage == 0 ? "0" : FormatFloat(-usage); }

void AppendChargeCommands(std::vector<std::string>& commands, std::string_view key, double usage) {
    const std::string decrement = DecrementText(usage);
    append(commands, {"MULTI"});
    for (std::string_view counter : {keys::kDailyQuota, keys::kTotalQuota}) {
        append(commands, {"HINCRBYFLOAT", counter, key, decrement});
    }
    append(commands, {"EXEC"});
    append(commands, {"HGET", keys::kDailyQuota, key});
}

ChargeReplies RepliesOfCharge(std::span<Result<Reply>> replies) {
    Result<Reply>& multi = replies[0];
    Result<Reply>& daily = replies[1];
    Result<Reply>& total = replies[2];
    Result<Reply>& exec = replies[3];
    Result<Reply>& readBack = replies[4];
    // A refused MULTI opened no transaction: each decrement ran alone and answered for itself.
    // An unanswered one leaves the decrements unanswered too, each with its own fate.
    if (!multi) return {std::move(daily), std::move(total), std::move(readBack)};

    if (exec && exec->IsAggregate() && exec->elements.size() == 2) {
        return {resultIn(std::move(exec->elements[0])), resultIn(std::move(exec->elements[1])),
                std::move(readBack)};
    }
    Error error = exec ? Error("redis: transaction aborted", ErrorCode::kRefused, true)
                       : whyDiscarded(std::move(exec).error(), daily, total);
    return {std::unexpected(error), std::unexpected(error), std::move(readBack)};
}

}  // namespace skerro::repository
