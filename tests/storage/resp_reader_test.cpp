#include "storage/resp_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace skerro::storage {
namespace {

using ::testing::HasSubstr;

// Every reply complete in `bytes`, fed in pieces of `step` bytes; fails the test on an error.
std::vector<Reply> readAll(std::string_view bytes, std::size_t step = 0) {
    RespReader reader;
    std::vector<Reply> replies;
    if (step == 0) step = bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        reader.Feed(bytes.substr(at, step));
        while (true) {
            auto next = reader.Next();
            EXPECT_TRUE(next.has_value()) << next.error().message;
            if (!next || !*next) break;
            replies.push_back(std::move(**next));
        }
    }
    EXPECT_FALSE(reader.HasPending());
    return replies;
}

Reply only(std::string_view bytes) {
    std::vector<Reply> replies = readAll(bytes);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{} : std::move(replies[0]);
}

// The error that `bytes` end in.
std::string failure(std::string_view bytes, RespReader::Limits limits = {}) {
    RespReader reader(limits);
    reader.Feed(bytes);
    while (true) {
        auto next = reader.Next();
        if (!next) return next.error().message;
        if (!*next) return "no error";
    }
}

struct ScalarCase {
    std::string bytes;
    ReplyType type;
    std::string text;
    std::int64_t integer;
};

TEST(RespReader, DecodesEveryScalarType) {
    const std::vector<ScalarCase> cases = {
        {"+OK\r\n", ReplyType::kSimpleString, "OK", 0},
        {"-ERR wrong\r\n", ReplyType::kError, "ERR wrong", 0},
        {"!11\r\nSYNTAX oops\r\n", ReplyType::kError, "SYNTAX oops", 0},
        {":-42\r\n", ReplyType::kInteger, "", -42},
        {":+7\r\n", ReplyType::kInteger, "", 7},
        {":9223372036854775807\r\n", ReplyType::kInteger, "", INT64_MAX},
        {"$5\r\nhe\r\no\r\n", ReplyType::kBulkString, "he\r\no", 0},
        {"$0\r\n\r\n", ReplyType::kBulkString, "", 0},
        {"=15\r\ntxt:Some string\r\n", ReplyType::kVerbatim, "Some string", 0},
        {"(3492890328409238509324850943850943825024385\r\n", ReplyType::kBigNumber,
         "3492890328409238509324850943850943825024385", 0},
        {"#t\r\n", ReplyType::kBoolean, "", 1},
        {"#f\r\n", ReplyType::kBoolean, "", 0},
        {"_\r\n", ReplyType::kNull, "", 0},
        {"$-1\r\n", ReplyType::kNull, "", 0},  // RESP2 null bulk string
        {"*-1\r\n", ReplyType::kNull, "", 0},  // RESP2 null array
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        Reply reply = only(c.bytes);
        EXPECT_EQ(reply.type, c.type);
        EXPECT_EQ(reply.text, c.text);
        EXPECT_EQ(reply.integer, c.integer);
    }
}

TEST(RespReader, DecodesDoubles) {
    EXPECT_DOUBLE_EQ(only(",1.5\r\n").number, 1.5);
    EXPECT_DOUBLE_EQ(only(",-2e3\r\n").number, -2000);
    EXPECT_EQ(only(",inf\r\n").number, HUGE_VAL);
    EXPECT_EQ(only(",-inf\r\n").number, -HUGE_VAL);
    EXPECT_TRUE(std::isnan(only(",nan\r\n").number));
    EXPECT_EQ(only(",1e999\r\n").number, HUGE_VAL);
    EXPECT_EQ(only(",1e-999\r\n").number, 0);
    EXPECT_EQ(only(",1.5\r\n").type, ReplyType::kDouble);
}

TEST(RespReader, DecodesAggregatesOfBothProtocols) {
    Reply array = only("*3\r\n$3\r\nfoo\r\n:1\r\n*1\r\n+nested\r\n");
    ASSERT_EQ(array.type, ReplyType::kArray);
    ASSERT_EQ(array.elements.size(), 3u);
    EXPECT_EQ(array.elements[0].text, "foo");
    EXPECT_EQ(array.elements[1].integer, 1);
    ASSERT_EQ(array.elements[2].elements.size(), 1u);
    EXPECT_EQ(array.elements[2].elements[0].text, "nested");

    Reply map = only("%2\r\n+a\r\n:1\r\n+b\r\n_\r\n");
    ASSERT_EQ(map.type, ReplyType::kMap);
    ASSERT_EQ(map.elements.size(), 4u);
    EXPECT_EQ(map.elements[2].text, "b");
    EXPECT_EQ(map.elements[3].type, ReplyType::kNull);

    EXPECT_EQ(only("~2\r\n+x\r\n+y\r\n").type, ReplyType::kSet);
    Reply push = only(">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n");
    EXPECT_EQ(push.type, ReplyType::kPush);
    EXPECT_EQ(push.elements[2].text, "hi");
    EXPECT_EQ(only("*0\r\n").elements.size(), 0u);
    EXPECT_EQ(only("%0\r\n").type, ReplyType::kMap);
}

TEST(RespReader, PassesOverAttributes) {
    // An attribute before a top-level reply, one inside an array, and an empty one.
    std::vector<Reply> replies = readAll(
        "|1\r\n+key-popularity\r\n%1\r\n$1\r\na\r\n,0.19\r\n:42\r\n"
        "*2\r\n|1\r\n+ttl\r\n:3600\r\n+first\r\n+second\r\n"
        "|0\r\n#t\r\n");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].integer, 42);
    ASSERT_EQ(replies[1].elements.size(), 2u);
    EXPECT_EQ(replies[1].elements[0].text, "first");
    EXPECT_EQ(replies[2].type, ReplyType::kBoolean);
}

TEST(RespReader, GivesTheSameRepliesWhateverTheSplit) {
    const std::string stream =
        "+OK\r\n$11\r\nhello world\r\n*2\r\n%1\r\n+k\r\n~1\r\n:5\r\n,3.25\r\n"
        "|1\r\n+a\r\n+b\r\n=8\r\nmkd:text\r\n>2\r\n$4\r\npong\r\n$0\r\n\r\n-ERR x\r\n";
    const std::vector<Reply> whole = readAll(stream);
    ASSERT_EQ(whole.size(), 6u);
    for (std::size_t step = 1; step < stream.size(); ++step) {
        SCOPED_TRACE(step);
        std::vector<Reply> pieces = readAll(stream, step);
        ASSERT_EQ(pieces.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(pieces[i].type, whole[i].type);
            EXPECT_EQ(pieces[i].text, whole[i].text);
            EXPECT_EQ(pieces[i].elements.size(), whole[i].elements.size());
        }
    }
    // Split once at every place, as two reads would deliver it.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        RespReader reader;
        std::size_t count = 0;
        for (std::string_view part :
             {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
            reader.Feed(part);
            for (auto next = reader.Next(); next && *next; next = reader.Next()) ++count;
        }
        EXPECT_EQ(count, whole.size()) << "cut at " << cut;
    }
}

TEST(RespReader, ReadsALargeSetArrivingInManyPieces) {
    constexpr int kMembers = 50000;
    std::string stream = "~" + std::to_string(kMembers) + "\r\n";
    for (int i = 0; i < kMembers; ++i) {
        std::string member = "0123456789abcdef0123456789ab" + std::to_string(10000 + i);
        stream += "$" + std::to_string(member.size()) + "\r\n" + member + "\r\n";
    }
    RespReader reader;
    std::optional<Reply> reply;
    for (std::size_t at = 0; at < stream.size() && !reply; at += 1000) {
        std::span<char> room = reader.Prepare(1000);
        const std::size_t count = std::min<std::size_t>(1000, stream.size() - at);
        std::copy_n(stream.data() + at, count, room.data());
        reader.Commit(count);
        auto next = reader.Next();
        ASSERT_TRUE(next.has_value()) << next.error().message;
        reply = std::move(*next);
    }
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->elements.size(), static_cast<std::size_t>(kMembers));
    EXPECT_EQ(reply->elements.back().text, "0123456789abcdef0123456789ab59999");
    EXPECT_FALSE(reader.HasPending());
}

TEST(RespReader, TellsHowManyBytesALongStringStillNeeds) {
    RespReader reader;
    reader.Feed("$100\r\n0123456789");
    auto next = reader.Next();
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value());
    EXPECT_EQ(reader.Wanted(), 92u);  // 90 bytes of text and CRLF
    EXPECT_TRUE(reader.HasPending());
}

TEST(RespReader, RejectsMalformedInput) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"?what\r\n", "unknown reply type \"?\""},
        {"+OK\n", "line not ended by CRLF"},
        {"\r\n", "empty line"},
        {":12a\r\n", "invalid integer \"12a\""},
        {":99999999999999999999\r\n", "invalid integer"},
        {",1.5x\r\n", "invalid double"},
        {"#x\r\n", "invalid boolean"},
        {"_x\r\n", "invalid null"},
        {"(12x\r\n", "invalid big number"},
        {"$abc\r\n", "invalid string length \"abc\""},
        {"$-2\r\n", "invalid string length -2"},
        {"!-1\r\n", "invalid string length -1"},
        {"$3\r\nabcde\r\n", "string not ended by CRLF"},
        {"=3\r\nabc\r\n", "verbatim string without a format"},
        {"*-2\r\n", "invalid aggregate length -2"},
        {"%-1\r\n", "invalid aggregate length -1"},
        {"$?\r\n;4\r\nHell\r\n", "invalid string length \"?\""},
    };
    for (const auto& [bytes, reason] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_THAT(failure(bytes), HasSubstr("redis: protocol error: " + reason));
    }
}

TEST(RespReader, EnforcesItsLimitsBeforeAllocating) {
    EXPECT_EQ(failure("$99999999999\r\n"),
              "redis: protocol error: string length 99999999999 over the limit of 536870912");
    EXPECT_EQ(failure("*99999999999\r\n"),
              "redis: protocol error: aggregate length 99999999999 over the limit of 16777216");
    std::string nested;
    for (int i = 0; i < 65; ++i) nested += "*1\r\n";
    EXPECT_EQ(failure(nested), "redis: protocol error: nesting deeper than 64");
    EXPECT_EQ(failure("+" + std::string(70000, 'a')),
              "redis: protocol error: line longer than 65536 bytes");
    EXPECT_EQ(failure("+" + std::string(70000, 'a') + "\r\n"),
              "redis: protocol error: line longer than 65536 bytes");
    // Too long counts before a line end that is wrong, whether that end has arrived or not.
    EXPECT_EQ(failure("+" + std::string(70000, 'a') + "\n"),
              "redis: protocol error: line longer than 65536 bytes");
    EXPECT_EQ(failure("+" + std::string(65535, 'a') + "\r\n"), "no error");

    RespReader::Limits small{
        .maxDepth = 2, .maxBulkLength = 4, .maxAggregateCount = 3, .maxLineLength = 8};
    EXPECT_THAT(failure("$5\r\nhello\r\n", small), HasSubstr("over the limit of 4"));
    EXPECT_THAT(failure("%4\r\n", small), HasSubstr("over the limit of 3"));
    EXPECT_THAT(failure("*1\r\n*1\r\n*1\r\n", small), HasSubstr("nesting deeper than 2"));
    EXPECT_EQ(failure("$4\r\nfour\r\n*3\r\n*1\r\n:1\r\n:2\r\n:3\r\n", small), "no error");
}

TEST(RespReader, KeepsReportingTheFirstError) {
    RespReader reader;
    reader.Feed("?\r\n+OK\r\n");
    auto first = reader.Next();
    ASSERT_FALSE(first.has_value());
    reader.Feed("+OK\r\n");
    auto again = reader.Next();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, first.error().message);
}

TEST(RespReader, ReportsBytesBeyondTheRepliesRead) {
    RespReader reader;
    reader.Feed("+OK\r\n+EXTRA");
    auto next = reader.Next();
    ASSERT_TRUE(next && *next);
    EXPECT_TRUE(reader.HasPending());
    reader.Feed("\r\n");
    ASSERT_TRUE(reader.Next().value().has_value());
    EXPECT_FALSE(reader.HasPending());
}

}  // namespace
}  // namespace skerro::storage
