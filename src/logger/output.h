#pragma once

#include <memory>
#include <string_view>

namespace skerro::logger {

// Where finished lines go. The logger serialises calls, so an output needs no lock of its own.
class Output {
public:
    virtual ~Output() = default;
    // Writes the whole line; returns 0, or the errno of the failed write.
    virtual int Write(std::string_view line) = 0;
    // Pushes written lines to the device; failures are of no interest.
    virtual void Sync() = 0;
};

// An output over a file descriptor that it does not own (standard output, standard error).
std::shared_ptr<Output> NewFdOutput(int fd);

}  // namespace skerro::logger
