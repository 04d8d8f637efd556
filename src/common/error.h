#pragma once

#include <expected>
#include <string>
#include <utility>

namespace skerro {

// What kind of failure an Error reports, for callers that act on it (retry, carry over, log).
enum class ErrorCode {
    kOther,
    kNotFound,       // the peer has no such value (a store's key or field, a proxy's counter)
    kAlreadyExists,  // the peer has it already (a user the proxy's inbound holds)
    kRefused,        // the peer answered with an error of its own
    kUnavailable,    // the peer could not be reached or the connection broke
    kTimeout,        // a local wait ran out
};

// The error value of every fallible operation. `message` is the text that log lines show.
struct Error {
    std::string message;
    ErrorCode code = ErrorCode::kOther;
    // True only when the failed operation certainly changed nothing at the peer, so that the
    // caller may do it again without doing it twice.
    bool notApplied = false;

    Error() = default;
    explicit Error(std::string text, ErrorCode errorCode = ErrorCode::kOther,
                   bool certainlyNotApplied = false)
        : message(std::move(text)), code(errorCode), notApplied(certainlyNotApplied) {}
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kOther,
                                   bool notApplied = false) {
    return std::unexpected<Error>(Error(std::move(message), code, notApplied));
}

}  // namespace skerro

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define SKERRO_TRY(expr)                                                   \
    do {                                                                   \
        if (auto skerro_try_result_ = (expr); !skerro_try_result_) {       \
            return std::unexpected(std::move(skerro_try_result_).error()); \
        }                                                                  \
    } while (false)

#define SKERRO_CONCAT_INNER_(a, b) a##b
#define SKERRO_CONCAT_(a, b) SKERRO_CONCAT_INNER_(a, b)

// Declares `lhs` from the value of the Result `expr`, or returns its error.
#define SKERRO_ASSIGN_OR_RETURN(lhs, expr) \
    SKERRO_ASSIGN_OR_RETURN_IMPL_(SKERRO_CONCAT_(skerro_result_, __LINE__), lhs, expr)
#define SKERRO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)         \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    lhs = std::move(*tmp)
