#pragma once

#include <expected>
#include <string>
#include <utility>

#include "common/error.h"

namespace skerro {

// A failure that leaves the daemon unable to work, as a factory reports it to the entry, which
// alone ends the process: the log message that names it and its reason.
struct StartFailure {
    std::string message;
    Error reason;
};

template <typename T>
using StartResult = std::expected<T, StartFailure>;

inline std::unexpected<StartFailure> StartFailed(std::string message, Error reason) {
    return std::unexpected<StartFailure>(StartFailure{std::move(message), std::move(reason)});
}

}  // namespace skerro
