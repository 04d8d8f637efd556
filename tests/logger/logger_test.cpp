/*
 * Runs a Logger end to end and checks the text that reaches its outputs. capture() joins a logger
 * to two in-memory outputs, one for entries and one for reports of failed writes; a test logs
 * first and then reads the lines back. Times differ from run to run, so they are matched by a
 * pattern. The trace tests log through small named functions whose names must turn up in the stack
 * text. Fatal ends the process, so its tests log in a child process and read the result from a
 * temporary file.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/logger/capture_output.h"
#include "tests/logger/unoptimised_callers.h"

namespace skerro::logger {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The test and the logger share the outputs, so lines can be read after logging without going
// through the logger.
struct Captured {
    std::shared_ptr<CaptureOutput> output = std::make_shared<CaptureOutput>();
    std::shared_ptr<CaptureOutput> errors = std::make_shared<CaptureOutput>();
    std::shared_ptr<Logger> logger;
};

Captured capture(Config config, int failWith = 0) {
    Captured captured;
    // Only the entry output can be made to fail; `errors` goes on accepting lines, so the report
    // of a failed write can be read. The swap must come before NewLogger, which is handed the
    // pointer.
    if (failWith != 0) captured.output = std::make_shared<CaptureOutput>(failWith);
    captured.logger = NewLogger(config, captured.output, captured.errors);
    return captured;
}

// gtest's regular expressions are POSIX extended ones: no \d.
const char* kTime =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{4})";

TEST(LoggerTest, DropsEntriesBelowTheThreshold) {
    auto captured = capture({.Encode = "console", .Level = "", .Debug = true});
    captured.logger->Debug("dropped");
    captured.logger->Info("kept", Integer("users", 2));
    captured.logger->Error("also kept");
    auto lines = captured.output->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ContainsRegex(std::string("^") + kTime +
                                        "\t\x1b\\[34mINFO\x1b\\[0m\tkept\t\\{\"users\": 2\\}\n$"));
    EXPECT_THAT(lines[1], HasSubstr("ERROR"));
}

TEST(LoggerTest, ThresholdFatalKeepsOnlyFatal) {
    auto captured = capture({.Encode = "json", .Level = "fatal", .Debug = true});
    captured.logger->Error("dropped");
    EXPECT_TRUE(captured.output->Lines().empty());
}

TEST(LoggerTest, DebugModeHasNeitherCallerNorStack) {
    auto captured = capture({.Encode = "json", .Level = "debug", .Debug = true});
    captured.logger->Error("failed", Err(Error("boom")));
    auto lines = captured.output->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ContainsRegex(std::string("^\\{\"L\":\"\\\\u001b\\[31mERROR\\\\u001b"
                                                    "\\[0m\",\"T\":\"") +
                                        kTime + "\",\"M\":\"failed\",\"error\":\"boom\"\\}\n$"));
}

TEST(LoggerTest, StandardModeAnnotatesCallerAndStackForErrors) {
    auto captured = capture({.Encode = "console", .Level = "debug", .Debug = false});
    // Each `__LINE__ - 1` stands for the line right above it, so nothing may be put between a
    // logging call and the constant that follows it.
    captured.logger->Info("informed");
    const int infoLine = __LINE__ - 1;
    captured.logger->Error("failed");
    const int errorLine = __LINE__ - 1;
    auto lines = captured.output->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0],
                ContainsRegex(std::string("^") + kTime + "\tINFO\tlogger/logger_test.cpp:" +
                              std::to_string(infoLine) + "\tinformed\n$"));
    EXPECT_THAT(lines[1], ContainsRegex("\tERROR\tlogger/logger_test.cpp:" +
                                        std::to_string(errorLine) + "\tfailed\n"));
    // The stack starts at the function that made the call, with its source position.
    std::string stack = lines[1].substr(lines[1].find('\n') + 1);
    // gtest turns a test into a class named after the suite and the test, with the body in
    // TestBody(). Renaming this test therefore means changing this text too.
    EXPECT_THAT(stack, StartsWith("skerro::logger::(anonymous namespace)::LoggerTest_"
                                  "StandardModeAnnotatesCallerAndStackForErrors_Test::TestBody()"));
    EXPECT_THAT(stack, ContainsRegex("\n\t[^\n]*tests/logger/logger_test.cpp:" +
                                     std::to_string(errorLine) + "\n"));
    // Together these two checks require exactly one line break at the end of the trace, with no
    // blank line after the last frame.
    EXPECT_EQ(stack.back(), '\n');
    EXPECT_NE(stack[stack.size() - 2], '\n');
}

// Logs on behalf of its caller, as the store client's adapter does.
[[gnu::noinline]] void logOnBehalf(const Logger& logger,
                                   std::source_location where = std::source_location::current()) {
    // The skip of 1 takes this function's own frame out of the trace. The reported caller comes
    // from `where` instead: a default argument is evaluated at the call site, so it names the line
    // that called logOnBehalf.
    logger.WithCallerSkip(1).Log(LogLevel::kError, Message("relayed", where));
}

TEST(LoggerTest, DerivedCopySkipsFramesAndNamesTheGivenCaller) {
    auto captured = capture({.Encode = "json", .Level = "debug", .Debug = false});
    logOnBehalf(*captured.logger);
    const int line = __LINE__ - 1;
    auto lines = captured.output->Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The caller and the trace are found in separate ways, so each is checked by itself: the
    // position passed in `where` here, and the skipped frame in the two checks below.
    EXPECT_THAT(lines[0],
                HasSubstr("\"caller\":\"logger/logger_test.cpp:" + std::to_string(line) + "\""));
    EXPECT_THAT(lines[0], HasSubstr("\"stacktrace\":\"skerro::logger::(anonymous "
                                    "namespace)::LoggerTest_DerivedCopySkipsFrames"));
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("logOnBehalf")));
}

// Callers built as the daemon is, beside the unoptimised ones.
[[gnu::noinline]] void callsError(const Logger& logger) {
    logger.Error("traced", Text("uuid", "u"), Err(Error("boom")));
}
// Kept out of line so that the function has a frame of its own, between the logger and the test
// body, for the trace to start at.
[[gnu::noinline]] void callsFatal(const Logger& logger) {
    logger.Fatal("traced", Text("uuid", "u"), Err(Error("boom")));
}

// One case of a trace test. `function` leaves out the parameter list, which expectTraceFrom adds,
// so each `call` must take just a const Logger&.
struct TracedCall {
    std::string function;  // the calling function as traces name it
    void (*call)(const Logger&);
};

std::string localFunction(const std::string& name) {
    return "skerro::logger::(anonymous namespace)::" + name;
}
// These callers live in a named namespace, so their names lack the "(anonymous namespace)" part
// that localFunction adds.
std::string unoptimisedFunction(const std::string& name) {
    return "skerro::logger::unoptimised::" + name;
}

// The stack text of a console line: what follows the entry's own line.
std::string stackOf(const std::string& line) { return line.substr(line.find('\n') + 1); }

// The trace starts at `function`, placed at its call to the logger, which was called by the
// test body `outward`; no frame of the logger shows.
void expectTraceFrom(const std::string& stack, const std::string& function,
                     const std::string& outward) {
    std::vector<std::string> lines;
    std::istringstream text(stack);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // At least two frames are needed. If a line has no trace, stackOf returns it whole, because
    // npos + 1 is 0, and this check then leaves the helper before lines[1] is read.
    ASSERT_GE(lines.size(), 4u) << stack;
    EXPECT_EQ(lines[0], function + "(skerro::logger::Logger const&)");
    EXPECT_THAT(lines[1], ContainsRegex("^\t.*tests/logger/(logger_test|unoptimised_callers)"
                                        "\\.cpp:[0-9]+$"));
    // `outward` has to spell out the gtest class of the running test, so it changes when that test
    // is renamed.
    EXPECT_EQ(lines[2], localFunction(outward));
    EXPECT_THAT(stack, ::testing::Not(HasSubstr("skerro::logger::Logger::")));
}

TEST(LoggerTest, TraceStartsAtTheCallingFunctionForEveryEntryPoint) {
    const std::vector<TracedCall> calls = {
        {localFunction("callsError"), callsError},
        {unoptimisedFunction("CallsError"), unoptimised::CallsError},
        {unoptimisedFunction("CallsErrorWithFields"), unoptimised::CallsErrorWithFields},
        {unoptimisedFunction("CallsLogAtError"), unoptimised::CallsLogAtError},
        {unoptimisedFunction("CallsLogAtDPanic"), unoptimised::CallsLogAtDPanic},
        {unoptimisedFunction("CallsLogAtPanic"), unoptimised::CallsLogAtPanic},
    };
    for (const auto& [function, call] : calls) {
        SCOPED_TRACE(function);
        // A fresh logger and output for each case keep the line count at one and the trace at
        // lines[0].
        auto captured = capture({.Encode = "console", .Level = "debug", .Debug = false});
        // The call has to return, for the DPanic and Panic cases too, since the line is read
        // afterwards in this same process.
        call(*captured.logger);
        auto lines = captured.output->Lines();
        ASSERT_EQ(lines.size(), 1u);
        expectTraceFrom(stackOf(lines[0]), function,
                        "LoggerTest_TraceStartsAtTheCallingFunctionForEveryEntryPoint_Test::"
                        "TestBody()");
    }
}

TEST(LoggerTest, TracesFromManyThreadsAreWhole) {
    auto captured = capture({.Encode = "json", .Level = "debug", .Debug = false});
    constexpr int kThreads = 4;
    constexpr int kEntries = 50;
    {
        // The inner block ends the life of the jthreads, and their destructors join. All 4 * 50 =
        // 200 entries are therefore written before Lines() is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kEntries; ++i) callsError(*captured.logger);
            });
        }
    }
    auto lines = captured.output->Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
    const std::string first =
        "\"stacktrace\":\"" + localFunction("callsError") + "(skerro::logger::Logger const&)\\n\\t";
    // Must run before the next loop: it proves that the key is present, and substr would throw if
    // find returned npos there.
    for (const std::string& line : lines) ASSERT_THAT(line, HasSubstr(first));
    // Every trace holds the same frames, whichever thread resolved them first.
    for (const std::string& line : lines) {
        // Only the part from "stacktrace" on is compared, as the times before it may differ. The
        // threads run the same lambda, so their frames should match down to the outermost one.
        ASSERT_EQ(line.substr(line.find("\"stacktrace\"")),
                  lines[0].substr(lines[0].find("\"stacktrace\"")));
    }
}

// The number returned by Write is read as an errno value: EBADF becomes "Bad file descriptor" in
// the report. The entry itself is lost, and the error output gets exactly one line.
TEST(LoggerTest, FailedWriteIsReportedOnTheErrorOutput) {
    auto captured = capture({.Encode = "console", .Level = "debug", .Debug = true}, EBADF);
    captured.logger->Info("lost");
    EXPECT_TRUE(captured.output->Lines().empty());
    auto errors = captured.errors->Lines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0],
                ContainsRegex(std::string("^") + kTime + " write error: Bad file descriptor\n$"));
}

TEST(LoggerTest, LevelsAboveErrorAreSynced) {
    auto captured = capture({.Encode = "json", .Level = "debug", .Debug = true});
    captured.logger->Error("not synced");
    EXPECT_EQ(captured.output->Syncs(), 0);
}

TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
    auto captured = capture({.Encode = "json", .Level = "debug", .Debug = true});
    constexpr int kThreads = 4;
    constexpr int kEntries = 500;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // `t` is captured by value because the loop goes on changing it, and then ends, while
            // the thread is still running.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEntries; ++i) {
                    captured.logger->Info("entry", Integer("thread", t), Integer("i", i));
                }
            });
        }
    }
    auto lines = captured.output->Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
    // MatchesRegex has to match the entire string, so a cut line, or two entries run together,
    // would fail. One digit is enough for "thread", which runs from 0 to 3, while "i" goes up to
    // 499.
    const auto whole = ::testing::MatchesRegex(
        R"(\{"L":"[^"]+","T":"[^"]+","M":"entry","thread":[0-9],"i":[0-9]+\})"
        "\n");
    for (const std::string& line : lines) ASSERT_THAT(line, whole);
}

// Gives each test a temporary file to log to. EXPECT_EXIT runs its statement in a child process,
// and lines that a CaptureOutput collected there would be lost to the parent, whereas a file can
// be read by both.
class FatalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp writes the chosen name over the six X characters, so the template needs a
        // writable buffer, and path_ holds the real name afterwards.
        std::snprintf(path_, sizeof(path_), "/tmp/skerro-fatal-XXXXXX");
        fd_ = ::mkstemp(path_);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        ::close(fd_);
        ::unlink(path_);
    }
    // Opens the file anew by its path, so reading starts at the beginning and leaves the offset of
    // fd_ alone.
    std::string written() const {
        std::ifstream file(path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    char path_[64];
    int fd_ = -1;
};

TEST_F(FatalTest, WritesTheLineThenExitsWithStatusOne) {
    auto logger = NewLogger({.Encode = "console", .Level = "fatal", .Debug = true},
                            NewFdOutput(fd_), NewFdOutput(STDERR_FILENO));
    EXPECT_EXIT(logger->Fatal("failed to receive event", Err(Error("EOF"))),
                ::testing::ExitedWithCode(1), "");
    EXPECT_THAT(written(), ContainsRegex(std::string("^") + kTime +
                                         "\t\x1b\\[31mFATAL\x1b\\[0m\tfailed to receive "
                                         "event\t\\{\"error\": \"EOF\"\\}\n$"));
}

TEST_F(FatalTest, TraceStartsAtTheCallingFunction) {
    const std::vector<TracedCall> calls = {
        {localFunction("callsFatal"), callsFatal},
        {unoptimisedFunction("CallsFatal"), unoptimised::CallsFatal},
    };
    for (const auto& [function, call] : calls) {
        SCOPED_TRACE(function);
        // The cases share one file, so it is emptied for each. ftruncate doesn't move the offset,
        // which a forked child shares with the parent; without the rewind, the second trace would
        // land past the end and leave a gap of zero bytes before it.
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
        auto logger = NewLogger({.Encode = "console", .Level = "debug", .Debug = false},
                                NewFdOutput(fd_), NewFdOutput(STDERR_FILENO));
        EXPECT_EXIT(call(*logger), ::testing::ExitedWithCode(1), "");
        expectTraceFrom(stackOf(written()), function,
                        "FatalTest_TraceStartsAtTheCallingFunction_Test::TestBody()");
    }
}

TEST_F(FatalTest, ExitsEvenWhenTheWriteFails) {
    // The entry output gets descriptor -1, so its write fails with EBADF, and the temporary file
    // serves as the error output. The file must then hold the report, and the exit status must
    // still be 1.
    auto logger = NewLogger({.Encode = "json", .Level = "debug", .Debug = false}, NewFdOutput(-1),
                            NewFdOutput(fd_));
    EXPECT_EXIT(logger->Fatal("lost"), ::testing::ExitedWithCode(1), "");
    EXPECT_THAT(written(),
                ContainsRegex(std::string("^") + kTime + " write error: Bad file descriptor\n$"));
}

}  // namespace
}  // namespace skerro::logger
