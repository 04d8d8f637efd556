/*
 * Checks the exact bytes that AppendCommand adds to a string for one command.
 */
#include "storage/command_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skerro::storage {
namespace {

TEST(CommandWriter, WritesAnArrayOfBulkStrings) {
    std::string out;
    const std::vector<std::string_view> args = {"HINCRBYFLOAT", "proxy_daily_quota_left", "abc",
                                                "-1.5"};
    AppendCommand(out, args);
    EXPECT_EQ(out,
              "*4\r\n$12\r\nHINCRBYFLOAT\r\n$22\r\nproxy_daily_quota_left\r\n$3\r\nabc\r\n"
              "$4\r\n-1.5\r\n");
}

TEST(CommandWriter, KeepsEmptyAndBinaryArgumentsIntact) {
    std::string out = "prefix";
    // The length is given because the zero byte would otherwise end the string after three bytes.
    const std::string binary("a\r\n\0b", 5);
    const std::vector<std::string_view> args = {"SET", "", binary};
    AppendCommand(out, args);
    // "prefix" stays in front: AppendCommand adds to the string, so commands can be joined.
    EXPECT_EQ(out, std::string("prefix*3\r\n$3\r\nSET\r\n$0\r\n\r\n$5\r\na\r\n\0b\r\n", 36));
}

}  // namespace
}  // namespace skerro::storage
