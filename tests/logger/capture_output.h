/*
 * Keeps log lines in memory for tests to read back, with one mutex guarding both the lines and the
 * sync count, so threads may write while another reads.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logger/output.h"

namespace skerro::logger {

// An output that keeps every line written to it, or fails every write with `failWith`.
class CaptureOutput final : public Output {
public:
    explicit CaptureOutput(int failWith = 0) : failWith_(failWith) {}

    int Write(std::string_view line) override {
        std::lock_guard guard(lock_);
        // A failing write stores nothing, so Lines() stays empty.
        if (failWith_ != 0) return failWith_;
        lines_.emplace_back(line);
        return 0;
    }
    void Sync() override {
        std::lock_guard guard(lock_);
        ++syncs_;
    }

    // Returns a copy, which later writes can't change.
    std::vector<std::string> Lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }
    int Syncs() const {
        std::lock_guard guard(lock_);
        return syncs_;
    }

private:
    int failWith_;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    int syncs_ = 0;
};

}  // namespace skerro::logger
