#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "tests/logger/capture_output.h"

namespace skerro::testing {

// A JSON process logger whose lines are kept; give Logger() to the store client under test.
class CapturedLog {
public:
    explicit CapturedLog(std::string level = "info")
        : output_(std::make_shared<logger::CaptureOutput>()) {
        logger::Config config;
        config.Encode = "json";
        config.Level = std::move(level);
        logger_ = logger::NewLogger(config, output_, std::make_shared<logger::CaptureOutput>());
    }

    const std::shared_ptr<logger::Logger>& Logger() const { return logger_; }
    std::vector<std::string> Lines() const { return output_->Lines(); }

private:
    std::shared_ptr<logger::CaptureOutput> output_;
    std::shared_ptr<logger::Logger> logger_;
};

}  // namespace skerro::testing
