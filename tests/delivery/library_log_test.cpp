/*
 * Checks what gRPC and protobuf messages turn into once they are routed to a logger. Each case
 * emits one message through the library itself, and the console line captured must end with the
 * expected level and text. The libraries' info and warning messages come out at debug, while
 * errors stay errors. Routing is process-wide, so every case routes again to an output of its own
 * before it emits, and no line is counted for another case.
 */
#include "delivery/vless/proxy/library_log.h"

#include <gmock/gmock.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/logger/capture_output.h"
#include "xray/common/protocol/user.pb.h"

namespace skerro::delivery::vless {
namespace {

using ::testing::EndsWith;

struct LogCase {
    std::string name;
    std::function<void()> emit;
    std::string level;  // as the debug preset writes it, coloured
    std::string message;
};

// ANSI colour sequences: 35 is magenta, 31 is red, and 0 resets the colour after the word.
const std::string kDebug = "\x1b[35mDEBUG\x1b[0m";
const std::string kError = "\x1b[31mERROR\x1b[0m";

TEST(LibraryLogTest, MessagesBecomeLogEntriesAtTheirLevels) {
    // gRPC's own filter, errors only by default, lets everything through here.
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
    const std::vector<LogCase> cases = {
        {"grpc debug", [] { gpr_log(GPR_DEBUG, "resolver %s", "dns"); }, kDebug,
         "grpc: resolver dns"},
        {"grpc info", [] { gpr_log(GPR_INFO, "channel %d idle", 3); }, kDebug,
         "grpc: channel 3 idle"},
        {"grpc error", [] { gpr_log(GPR_ERROR, "connect failed: %s", "refused"); }, kError,
         "grpc: connect failed: refused"},
        {"protobuf info", [] { GOOGLE_LOG(INFO) << "noted"; }, kDebug, "protobuf: noted"},
        {"protobuf warning", [] { GOOGLE_LOG(WARNING) << "near the size limit"; }, kDebug,
         "protobuf: near the size limit"},
        {"protobuf error", [] { GOOGLE_LOG(ERROR) << "broken"; }, kError, "protobuf: broken"},
        {"invalid UTF-8 in a text field",
         [] {
             // The bytes ff and fe never occur in valid UTF-8. Serializing still yields the
             // message, so the log line is the only sign of trouble.
             xray::common::protocol::User user;
             user.set_email("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8\xff\xfe@nuvlat");
             EXPECT_FALSE(user.SerializeAsString().empty());
         },
         kError,
         "protobuf: String field 'xray.common.protocol.User.email' contains invalid UTF-8 data "
         "when serializing a protocol buffer. Use the 'bytes' type if you intend to send raw "
         "bytes. "},
    };
    for (const auto& [name, emit, level, message] : cases) {
        SCOPED_TRACE(name);
        auto output = std::make_shared<logger::CaptureOutput>();
        RouteLibraryLogs(logger::NewLogger({.Encode = "console", .Level = "debug", .Debug = true},
                                           output, std::make_shared<logger::CaptureOutput>()));
        emit();
        const auto lines = output->Lines();
        ASSERT_EQ(lines.size(), 1u);
        // Only the end is compared, from the tab before the level, so what precedes it may vary.
        EXPECT_THAT(lines[0], EndsWith("\t" + level + "\t" + message + "\n"));
    }
}

}  // namespace
}  // namespace skerro::delivery::vless
