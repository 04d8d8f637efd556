// The stand-in program's command line: the server's options and the client subcommands that the
// demo script uses.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {
namespace {

// Bounds the wait for each child, so a program that hangs fails its test instead of blocking the
// suite.
constexpr auto kTimeout = std::chrono::seconds(20);

struct ProgramRun {
    int status;
    std::string output;
    std::string errorOutput;
};

// Puts the program's path in front of the arguments and collects both streams once the wait is
// over. A child that has not exited in time gets status -1, which matches none of the statuses the
// tests expect.
ProgramRun runProgram(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), SKERRO_XRAY_STANDIN);
    ChildProcess process({.argv = arguments, .environment = EnvironmentWith({})});
    std::optional<int> status = process.WaitForExit(kTimeout);
    return {status.value_or(-1), process.Output(), process.ErrorOutput()};
}

// Bad usage exits with 2 and writes to the error stream alone, while a failure at run time exits
// with 1. Help that was asked for is a success and goes to standard output.
TEST(XrayStandinProgramTest, RefusesBadArgumentsWithUsage) {
    // Among the edges: 65536 is one above the highest port, "1x" has a valid start but trailing
    // text, and the twenty nines do not fit in 64 bits. Repeated options are refused rather than
    // letting the last one win.
    const std::vector<std::vector<std::string>> cases = {
        {"--listen"},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "127.0.0.1:1x"},
        {"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"},
        {"--inbound", ""},
        {"--verbose"},
        {"stats"},
        {"traffic", "--uplink", "5"},
        {"traffic", "--email", "a@b"},
        {"traffic", "--email", "a@b", "--uplink", "-5"},
        {"traffic", "--email", "a@b", "--downlink", "99999999999999999999"},
        {"users", "--server", "127.0.0.1:0"},
        {"forget", "--inbound", "x"},
        {"counter"},
        {"--without-stats", "yes"},
        {"--without-stats", "--without-stats"},
        {"restart", "--email", "a@b"},
        {"restart", "--server"},
        {"read-with-reset", "--name", "x"},
        {"read-with-reset", "--pattern", "a", "--pattern", "b"},
    };
    for (const auto& arguments : cases) {
        // The cases carry no names, so the joined arguments identify a failing one.
        std::string shown;
        for (const std::string& argument : arguments) shown += " " + argument;
        SCOPED_TRACE(shown);
        ProgramRun run = runProgram(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.errorOutput.find("usage:"), std::string::npos) << run.errorOutput;
        EXPECT_EQ(run.output, "");
    }
    ProgramRun help = runProgram({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("usage:"), std::string::npos);
}

// `first` holds its port until the end of the test, so the second server is certain to find it
// taken.
TEST(XrayStandinProgramTest, FailsOnABusyPort) {
    XrayStandin first;
    ProgramRun second = runProgram({"--listen", first.Address()});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.errorOutput.find("cannot listen on " + first.Address()), std::string::npos)
        << second.errorOutput;
}

// The steps build on each other: traffic creates the counters, the reset zeroes them, the restart
// drops them and the stop ends the server.
TEST(XrayStandinProgramTest, ClientSubcommandsChangeAndReadTheServer) {
    XrayStandin standin({"vless-inbound", "other"});
    const std::string server = standin.Address();
    const std::string email = "u@nuvlat";

    EXPECT_EQ(runProgram({"traffic", "--server", server, "--email", email, "--uplink", "1048576",
                          "--downlink", "3"})
                  .status,
              0);
    // Read through the fixture, not the program, so a mistake shared by its writing and reading
    // commands cannot hide.
    EXPECT_EQ(standin.Counter(UplinkCounter(email)), 1048576);
    EXPECT_EQ(standin.Counter(DownlinkCounter(email)), 3);

    ProgramRun counter =
        runProgram({"counter", "--server", server, "--name", UplinkCounter(email)});
    EXPECT_EQ(counter.status, 0);
    EXPECT_EQ(counter.output, "1048576\n");
    ProgramRun missing = runProgram({"counter", "--server", server, "--name", "nothing"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.errorOutput.find("NOT_FOUND"), std::string::npos) << missing.errorOutput;

    // A known inbound without users is a success with no output; an unknown one is a failure.
    ProgramRun users = runProgram({"users", "--server", server, "--inbound", "other"});
    EXPECT_EQ(users.status, 0);
    EXPECT_EQ(users.output, "");
    ProgramRun unknown = runProgram({"users", "--server", server, "--inbound", "nope"});
    EXPECT_EQ(unknown.status, 1);

    // Traffic alone creates counters for an e-mail but does not make it a user.
    ProgramRun forget = runProgram({"forget", "--server", server, "--email", email});
    EXPECT_EQ(forget.status, 1);  // not in the inbound
    EXPECT_NE(forget.errorOutput.find("NOT_FOUND"), std::string::npos) << forget.errorOutput;

    // Another reader with reset: it takes the values, in name order, and leaves zeros.
    ProgramRun taken = runProgram({"read-with-reset", "--server", server, "--pattern", "@nuvlat"});
    EXPECT_EQ(taken.status, 0);
    // The two names differ only in their last part, and "downlink" sorts before "uplink".
    EXPECT_EQ(taken.output, DownlinkCounter(email) + " 3\n" + UplinkCounter(email) + " 1048576\n");
    EXPECT_EQ(standin.Counter(UplinkCounter(email)), 0);
    ProgramRun none = runProgram({"read-with-reset", "--server", server, "--pattern", "nobody"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.output, "");

    // The counter is gone, not zero, yet the process still runs: this restart happens in place.
    EXPECT_EQ(runProgram({"restart", "--server", server}).status, 0);
    EXPECT_EQ(standin.Counter(UplinkCounter(email)), std::nullopt);
    EXPECT_TRUE(standin.Running());

    standin.Stop();
    ProgramRun down = runProgram({"users", "--server", server});
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.errorOutput.find("UNAVAILABLE"), std::string::npos) << down.errorOutput;
}

}  // namespace
}  // namespace skerro::testing
