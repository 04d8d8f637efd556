#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "storage/logger.h"
#include "tests/logger/capture_output.h"

namespace skerro::testing {

// A JSON process logger whose lines are kept, optionally installed as the sink of the store
// client's diagnostics for the life of this object.
class CapturedLog {
public:
    explicit CapturedLog(std::string level = "info", bool installAsDiagnostics = true)
        : output_(std::make_shared<logger::CaptureOutput>()) {
        logger::Config config;
        config.Encode = "json";
        config.Level = std::move(level);
        logger_ = logger::NewLogger(config, output_, std::make_shared<logger::CaptureOutput>());
        if (installAsDiagnostics)
            storage::SetDiagnostics(std::make_shared<storage::Logger>(logger_));
    }
    ~CapturedLog() { storage::SetDiagnostics(std::make_shared<storage::Logger>(nullptr)); }

    const std::shared_ptr<logger::Logger>& Logger() const { return logger_; }
    std::vector<std::string> Lines() const { return output_->Lines(); }

private:
    std::shared_ptr<logger::CaptureOutput> output_;
    std::shared_ptr<logger::Logger> logger_;
};

}  // namespace skerro::testing
