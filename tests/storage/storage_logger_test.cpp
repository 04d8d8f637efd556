/*
 * Checks the adapter that takes printf-style calls and writes them to the structured log.
 * Placeholders are never filled in: the format stays as it is and the arguments follow in
 * brackets, separated by spaces. The text is first tested alone through Logger::Message, then as
 * whole log lines captured from Printf.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "storage/logger.h"
#include "tests/storage/captured_log.h"

namespace skerro::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wraps each argument in a PrintArg, as Message takes a list of them; without arguments the list
// is empty and the brackets still appear.
template <typename... Args>
std::string message(std::string_view format, const Args&... args) {
    const std::array<PrintArg, sizeof...(Args)> list{PrintArg(args)...};
    return Logger::Message(format, list);
}

TEST(StorageLogger, MessageIsTheUnfilledFormatAndTheArgumentsInBrackets) {
    EXPECT_EQ(message("Conn has unread data"), "Conn has unread data[]");
    EXPECT_EQ(message("redis: discarding bad PubSub connection: %s", Error("EOF")),
              "redis: discarding bad PubSub connection: %s[EOF]");
    const std::string text = "text";
    const char* absent = nullptr;
    // The unsigned value is the largest that 64 bits hold, so a detour through a signed type would
    // show.
    EXPECT_EQ(message("%s %d %v %q", text, -42, std::uint64_t{18446744073709551615u}, 1.25),
              "%s %d %v %q[text -42 18446744073709551615 1.25]");
    // A null char pointer prints like nullptr and must not be read as text.
    EXPECT_EQ(message("%v %v %v", nullptr, absent, std::string_view("view")),
              "%v %v %v[<nil> <nil> view]");
    EXPECT_EQ(message("%t", true), "%t[true]");
}

TEST(StorageLogger, PrintfLogsAtInfoWithoutFieldsNamingItsCaller) {
    testing::CapturedLog log("info");
    Logger adapter(log.Logger());
    adapter.Printf("redis: discarding bad PubSub connection: %s", Error("EOF"));
    // Must stay directly below the Printf call, whose line it computes.
    const int line = __LINE__ - 1;
    adapter.Printf("Conn has unread data");
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("\"level\":\"INFO\""));
    // The closing brace right after the message shows that no fields follow it.
    EXPECT_THAT(lines[0],
                HasSubstr("\"msg\":\"redis: discarding bad PubSub connection: %s[EOF]\"}"));
    EXPECT_THAT(lines[0],
                HasSubstr("\"caller\":\"storage/storage_logger_test.cpp:" + std::to_string(line)));
    EXPECT_THAT(lines[1], HasSubstr("\"msg\":\"Conn has unread data[]\"}"));
}

TEST(StorageLogger, WritesNothingWhenInfoIsBelowTheThreshold) {
    testing::CapturedLog log("warn");
    Logger(log.Logger()).Printf("Conn has unread data");
    EXPECT_THAT(log.Lines(), ElementsAre());
}

}  // namespace
}  // namespace skerro::storage
