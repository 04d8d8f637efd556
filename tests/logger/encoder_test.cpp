/*
 * Compares the exact text made by the console and JSON encoders, under the debug and standard
 * presets, with strings written out in full. That works because the fixture pins the process to
 * UTC and builds its entries from one fixed second. The caller, time, level and encoder-choice
 * helpers are checked through tables of inputs and results. The zone is state of the whole
 * process, so the fixture puts it back after each test.
 */
#include "logger/encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include "logger/config.h"
#include "logger/iso_time.h"

namespace skerro::logger {
namespace {

constexpr std::time_t kSecond = 1709647629;  // 2024-03-05 14:07:09 UTC
const std::string kEsc = "\x1b";

class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // savedZone_ stays without a value if TZ was unset, so TearDown knows to unset it again
        // rather than set it. tzset() makes the C library reread TZ after each change.
        if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (savedZone_) {
            ::setenv("TZ", savedZone_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // A span doesn't own its elements, so callers keep the field array in a variable that lives
    // through the encode call.
    static Entry entry(LogLevel level, std::string_view message,
                       std::span<const Field> fields = {}) {
        // 42,999,999 ns is 42.999999 ms, yet time_ ends in .042: the encoders must cut the
        // fraction off, since rounding would give .043.
        return Entry{.level = level,
                     .time = {.tv_sec = kSecond, .tv_nsec = 42'999'999},
                     .message = message,
                     .caller = nullptr,
                     .stack = {},
                     .fields = fields};
    }

    static std::string encode(const Encoder& encoder, const Entry& entry) {
        std::string line;
        encoder.Encode(entry, line);
        return line;
    }

    // Must stay above allKinds_: members are initialised in the order of their declaration, and
    // Err(failure_) reads this one.
    const Error failure_{"WRONGTYPE Operation against a key holding the wrong kind of value"};
    const Field allKinds_[4] = {Text("uuid", "8d9f6d2e-4b4a-4f34-9a3b-0f2e1c3d4b5a"), Err(failure_),
                                Float("usage", 1.5), Integer("users", -3)};
    // The expected lines show this as vless/event.cpp:42, the last two parts of the path and the
    // line.
    const Caller caller_{.file = "/work/main/src/delivery/vless/event.cpp", .line = 42};
    // The text of kSecond plus 42 ms. It holds only while the zone is UTC; elsewhere the hour and
    // the final Z would differ.
    const std::string time_ = "2024-03-05T14:07:09.042Z";
    std::optional<std::string> savedZone_;
};

// Tabs separate the time, the coloured level and the message. Fields follow as one JSON object
// with a space after each colon and comma, and an entry without fields gets no object at all.
TEST_F(EncoderTest, ConsoleDebugPreset) {
    auto encoder = NewConsoleEncoder(EncoderConfig::Preset(true));
    EXPECT_EQ(encode(*encoder, entry(LogLevel::kInfo, "registering users")),
              time_ + "\t" + kEsc + "[34mINFO" + kEsc + "[0m\tregistering users\n");
    EXPECT_EQ(encode(*encoder, entry(LogLevel::kError, "failed to update bandwidth", allKinds_)),
              time_ + "\t" + kEsc + "[31mERROR" + kEsc +
                  "[0m\tfailed to update bandwidth\t{\"uuid\": "
                  "\"8d9f6d2e-4b4a-4f34-9a3b-0f2e1c3d4b5a\", \"error\": \"WRONGTYPE Operation "
                  "against a key holding the wrong kind of value\", \"usage\": 1.5, \"users\": "
                  "-3}\n");
    // The console form leaves a line break in the message as it is, so one entry may span several
    // lines. The JSON form escapes it.
    EXPECT_EQ(encode(*encoder, entry(LogLevel::kDebug, "two\nlines")),
              time_ + "\t" + kEsc + "[35mDEBUG" + kEsc + "[0m\ttwo\nlines\n");
}

// The standard preset drops the colour codes and puts the caller between level and message.
TEST_F(EncoderTest, ConsoleStandardPresetWithCallerAndStack) {
    auto encoder = NewConsoleEncoder(EncoderConfig::Preset(false));
    Field fields[] = {Text("payload", "bad\xff\"x\"")};
    Entry withCaller = entry(LogLevel::kWarn, "unknown event received", fields);
    withCaller.caller = &caller_;
    EXPECT_EQ(encode(*encoder, withCaller),
              time_ +
                  "\tWARN\tvless/event.cpp:42\tunknown event received\t{\"payload\": "
                  "\"bad\\ufffd\\\"x\\\"\"}\n");

    // The stack starts on a line of its own after the message, and a single line break closes the
    // whole entry.
    Entry withStack = entry(LogLevel::kFatal, "failed to receive event");
    withStack.caller = &caller_;
    withStack.stack = "main\n\t/work/main/src/main.cpp:10";
    EXPECT_EQ(encode(*encoder, withStack),
              time_ +
                  "\tFATAL\tvless/event.cpp:42\tfailed to receive event\nmain\n\t"
                  "/work/main/src/main.cpp:10\n");
}

TEST_F(EncoderTest, JsonDebugPreset) {
    auto encoder = NewJsonEncoder(EncoderConfig::Preset(true));
    EXPECT_EQ(encode(*encoder, entry(LogLevel::kInfo, "registering users")),
              "{\"L\":\"\\u001b[34mINFO\\u001b[0m\",\"T\":\"" + time_ +
                  "\",\"M\":\"registering users\"}\n");
    // Fields become members of the entry's own object, after the message, rather than a nested
    // object as on the console.
    EXPECT_EQ(encode(*encoder, entry(LogLevel::kError, "two\nlines", allKinds_)),
              "{\"L\":\"\\u001b[31mERROR\\u001b[0m\",\"T\":\"" + time_ +
                  "\",\"M\":\"two\\nlines\",\"uuid\":\"8d9f6d2e-4b4a-4f34-9a3b-0f2e1c3d4b5a\","
                  "\"error\":\"WRONGTYPE Operation against a key holding the wrong kind of "
                  "value\",\"usage\":1.5,\"users\":-3}\n");
}

TEST_F(EncoderTest, JsonStandardPresetWithCallerAndStack) {
    auto encoder = NewJsonEncoder(EncoderConfig::Preset(false));
    Field fields[] = {Integer("users", 3)};
    Entry withCaller = entry(LogLevel::kInfo, "registering users", fields);
    withCaller.caller = &caller_;
    EXPECT_EQ(encode(*encoder, withCaller),
              "{\"level\":\"INFO\",\"ts\":\"" + time_ +
                  "\",\"caller\":\"vless/event.cpp:42\",\"msg\":\"registering users\","
                  "\"users\":3}\n");

    // The stack comes last, under "stacktrace", with its line breaks and tabs escaped, so a JSON
    // entry still takes up one physical line.
    Entry withStack = entry(LogLevel::kError, "failed to add user");
    withStack.caller = &caller_;
    withStack.stack = "f()\n\t/a/b.cpp:1\ng()\n\t/a/c.cpp:2";
    EXPECT_EQ(encode(*encoder, withStack),
              "{\"level\":\"ERROR\",\"ts\":\"" + time_ +
                  "\",\"caller\":\"vless/event.cpp:42\",\"msg\":\"failed to add user\","
                  "\"stacktrace\":\"f()\\n\\t/a/b.cpp:1\\ng()\\n\\t/a/c.cpp:2\"}\n");
}

// JSON has no number for NaN or the infinities, so they are written as quoted strings. 1e21 is
// spelled out as a 1 and 21 zeros.
TEST_F(EncoderTest, FloatsNeverUseExponents) {
    auto encoder = NewJsonEncoder(EncoderConfig::Preset(false));
    Field fields[] = {Float("big", 1e21), Float("nan", std::numeric_limits<double>::quiet_NaN()),
                      Float("up", std::numeric_limits<double>::infinity()),
                      Float("down", -std::numeric_limits<double>::infinity()),
                      Float("small", 0.0001)};
    EXPECT_EQ(encode(*encoder, entry(LogLevel::kDebug, "m", fields)),
              "{\"level\":\"DEBUG\",\"ts\":\"" + time_ +
                  "\",\"msg\":\"m\",\"big\":1000000000000000000000,\"nan\":\"NaN\","
                  "\"up\":\"+Inf\",\"down\":\"-Inf\",\"small\":0.0001}\n");
}

// At most the last two path parts are kept. "storage/pool.cpp" has just two and stays whole, and
// "/pool.cpp" keeps its slash because there is no earlier one to cut at.
TEST_F(EncoderTest, ShortCaller) {
    const std::vector<std::pair<Caller, std::string>> cases = {
        {{"/work/main/src/storage/pool.cpp", 7}, "storage/pool.cpp:7"},
        {{"storage/pool.cpp", 7}, "storage/pool.cpp:7"},
        {{"/pool.cpp", 7}, "/pool.cpp:7"},
        {{"pool.cpp", 7}, "pool.cpp:7"},
        {{"", 7}, "undefined"},
    };
    for (const auto& [caller, expected] : cases) {
        std::string out;
        AppendShortCaller(out, caller);
        EXPECT_EQ(out, expected);
    }
}

TEST_F(EncoderTest, TimeCarriesTheLocalZone) {
    // Each zone gets a second of its own: the text of a second is kept per thread.
    struct Case {
        const char* zone;
        std::time_t second;
        const char* expected;
    };
    // The sign in a POSIX TZ value is the reverse of the printed offset. "UTC-1" lies one hour
    // east, so 14:07:10 UTC reads 15:07:10+0100; "XYZ+5:30" lies west, so 14:07:11 becomes
    // 08:37:11-0530.
    for (const Case& c : {Case{"UTC-1", kSecond + 1, "2024-03-05T15:07:10.000+0100"},
                          Case{"XYZ+5:30", kSecond + 2, "2024-03-05T08:37:11.000-0530"}}) {
        SCOPED_TRACE(c.zone);
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        std::string out;
        AppendIsoTime(out, {.tv_sec = c.second, .tv_nsec = 0});
        EXPECT_EQ(out, c.expected);
    }
}

// Names match in any mix of cases but are not trimmed or guessed at: "WARNING" and " info" are
// unknown names, and those fall back to debug, not info.
TEST(LoggerConfigTest, LevelNames) {
    const std::vector<std::pair<std::string, LogLevel>> cases = {
        {"", LogLevel::kInfo},         {"debug", LogLevel::kDebug}, {"DEBUG", LogLevel::kDebug},
        {"info", LogLevel::kInfo},     {"Warn", LogLevel::kWarn},   {"error", LogLevel::kError},
        {"dpanic", LogLevel::kDPanic}, {"PANIC", LogLevel::kPanic}, {"FaTaL", LogLevel::kFatal},
        {"WARNING", LogLevel::kDebug}, {"trace", LogLevel::kDebug}, {" info", LogLevel::kDebug},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const Config config{.Encode = "console", .Level = name, .Debug = true};
        EXPECT_EQ(config.getLoggerLevel(), expected);
    }
}

// Only "console", in any mix of cases, selects the console encoder. Unknown names such as
// "logfmt", or one with a leading space, give JSON.
TEST(LoggerConfigTest, EncoderChoice) {
    const Entry plain{.level = LogLevel::kInfo,
                      .time = {},
                      .message = "m",
                      .caller = nullptr,
                      .stack = {},
                      .fields = {}};
    for (const auto& [encode, console] :
         std::vector<std::pair<std::string, bool>>{{"console", true},
                                                   {"CONSOLE", true},
                                                   {"Console", true},
                                                   {"json", false},
                                                   {"JSON", false},
                                                   {"logfmt", false},
                                                   {"", false},
                                                   {" console", false}}) {
        SCOPED_TRACE(encode);
        std::string line;
        Config{.Encode = encode, .Level = "", .Debug = false}.getEncoder()->Encode(plain, line);
        // The first character is enough to tell them apart: a JSON line opens with a brace, a
        // console line with the year.
        EXPECT_EQ(line.front() == '{', !console);
    }
}

}  // namespace
}  // namespace skerro::logger
