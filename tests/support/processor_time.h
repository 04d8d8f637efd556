#pragma once

#include <sys/types.h>

namespace skerro::testing {

// The processor time (user and system) a process has used, read from /proc at construction.
class ProcessorTime {
public:
    explicit ProcessorTime(pid_t pid);
    double Seconds() const { return seconds_; }
    double SecondsSince(const ProcessorTime& earlier) const { return seconds_ - earlier.seconds_; }

private:
    double seconds_ = 0;
};

}  // namespace skerro::testing
