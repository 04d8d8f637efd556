// The proxy-API stand-in, driven through the proxy's generated stubs over a loopback channel, as
// the daemon drives it.

#include "tests/support/xray_standin.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/tools/proxy_api_calls.h"

namespace skerro::testing {
namespace {

using google::protobuf::util::MessageDifferencer;

constexpr char kTag[] = "vless-inbound";
constexpr char kEmail[] = "8f0d7c1e-2b3a-4c5d-9e6f-a1b2c3d4e5f6@nuvlat";

// One length-delimited field of the protobuf wire format.
std::string lengthDelimited(int number, const std::string& bytes) {
    // The key byte is the field number shifted left by three, plus wire type 2. Field 1 gives 0x0a
    // and field 2 gives 0x12. One byte is enough only for field numbers up to 15.
    std::string field(1, static_cast<char>(number << 3 | 2));
    // Writes the length as a varint: seven bits a byte, lowest first, with the high bit set while
    // more follow. A length of 300 becomes 0xac 0x02. The test for the end comes after the write,
    // so an empty value still gets its single zero length byte.
    for (std::size_t length = bytes.size();; length >>= 7) {
        field += static_cast<char>(length < 0x80 ? length : (length & 0x7f) | 0x80);
        if (length < 0x80) break;
    }
    return field + bytes;
}

class XrayStandinTest : public ::testing::Test {
protected:
    grpc::Status AlterInbound(const proxyman::AlterInboundRequest& request) {
        grpc::ClientContext context;
        proxyman::AlterInboundResponse response;
        return handler_->AlterInbound(&context, request, &response);
    }

    grpc::Status GetStats(const stats::GetStatsRequest& request,
                          stats::GetStatsResponse* response) {
        grpc::ClientContext context;
        return stats_->GetStats(&context, request, response);
    }

    // Sends `bytes` as the request of `method`, unchanged, as a generic call.
    grpc::Status RawCall(const std::string& method, const std::string& bytes) {
        grpc::GenericStub stub(channel_);
        grpc::ClientContext context;
        grpc::Slice slice(bytes);
        grpc::ByteBuffer request(&slice, 1);
        grpc::ByteBuffer response;
        // Turns the callback call into a blocking one: the callback fulfils the promise from a
        // gRPC thread.
        std::promise<grpc::Status> done;
        stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                       [&](grpc::Status status) { done.set_value(std::move(status)); });
        // Waiting here also keeps the context and both buffers alive until the call has finished,
        // as the stub works on them by pointer.
        return done.get_future().get();
    }

    XrayStandin standin_;
    std::shared_ptr<grpc::Channel> channel_ =
        grpc::CreateChannel(standin_.Address(), grpc::InsecureChannelCredentials());
    std::unique_ptr<proxyman::HandlerService::Stub> handler_ =
        proxyman::HandlerService::NewStub(channel_);
    std::unique_ptr<stats::StatsService::Stub> stats_ = stats::StatsService::NewStub(channel_);
};

TEST_F(XrayStandinTest, AddsListsAndRemovesUsers) {
    ASSERT_TRUE(AlterInbound(addRequest(kTag, kEmail, "xtls-rprx-vision")).ok());
    ASSERT_TRUE(AlterInbound(addRequest(kTag, "a@nuvlat")).ok());

    // Compared as whole structs, so the id cut from the e-mail, the flow and the default
    // encryption are all checked. The second user, added without a flow, must list an empty one.
    const InboundUser first = {.email = "8f0d7c1e-2b3a-4c5d-9e6f-a1b2c3d4e5f6@nuvlat",
                               .level = 0,
                               .id = "8f0d7c1e-2b3a-4c5d-9e6f-a1b2c3d4e5f6",
                               .flow = "xtls-rprx-vision",
                               .encryption = "none"};
    const InboundUser second = {
        .email = "a@nuvlat", .level = 0, .id = "a", .flow = "", .encryption = "none"};
    EXPECT_EQ(standin_.Users(), std::vector<InboundUser>({first, second}));

    ASSERT_TRUE(AlterInbound(removeRequest(kTag, kEmail)).ok());
    EXPECT_EQ(standin_.Users(), std::vector<InboundUser>({second}));
    // A forgotten user is gone without a call being recorded.
    std::size_t calls = standin_.Calls().size();
    standin_.Forget("a@nuvlat");
    EXPECT_TRUE(standin_.Users().empty());
    EXPECT_EQ(standin_.Calls().size(), calls);
}

// Each case must give its status and a message, leave the users as they were and be recorded once
// with that same answer.
TEST_F(XrayStandinTest, RefusesWhatTheProxyRefusesAndChangesNothing) {
    ASSERT_TRUE(AlterInbound(addRequest(kTag, kEmail)).ok());
    const std::vector<InboundUser> before = standin_.Users();

    // Each of these three operations starts from a user that would be accepted and spoils only its
    // account, so a refusal can have no other cause.
    proxyman::AddUserOperation otherAccount;
    *otherAccount.mutable_user() = vlessUser("b@nuvlat", "");
    otherAccount.mutable_user()->mutable_account()->set_type("xray.proxy.vmess.Account");
    proxyman::AddUserOperation noAccount;
    *noAccount.mutable_user() = vlessUser("b@nuvlat", "");
    noAccount.mutable_user()->clear_account();
    proxyman::AddUserOperation badAccount;
    *badAccount.mutable_user() = vlessUser("b@nuvlat", "");
    // Both bytes have the varint continuation bit set, so the first field key never ends and
    // decoding fails.
    badAccount.mutable_user()->mutable_account()->set_value("\xff\xff");

    struct Case {
        const char* name;
        proxyman::AlterInboundRequest request;
        grpc::StatusCode code;
    };
    // Malformed or unsupported requests give INVALID_ARGUMENT, while well-formed ones naming
    // something absent give NOT_FOUND. The undecodable operation announces 5 bytes for field 1 and
    // supplies 2; its literal is split because "a" and "b" are hex digits that the escape before
    // them would otherwise swallow.
    const Case cases[] = {
        {"unknown operation type",
         alter(kTag, typed("xray.app.proxyman.command.AlterUserOperation", "")),
         grpc::StatusCode::INVALID_ARGUMENT},
        {"operation name with a URL prefix",
         [] {
             auto request = addRequest(kTag, "b@nuvlat");
             // The type must be the bare message name, so the URL form that protobuf's Any uses is
             // refused even though the operation inside is valid.
             request.mutable_operation()->set_type(
                 "type.googleapis.com/xray.app.proxyman.command.AddUserOperation");
             return request;
         }(),
         grpc::StatusCode::INVALID_ARGUMENT},
        {"account of another protocol", alter(kTag, typed(otherAccount)),
         grpc::StatusCode::INVALID_ARGUMENT},
        {"user without account", alter(kTag, typed(noAccount)), grpc::StatusCode::INVALID_ARGUMENT},
        {"account value that does not decode", alter(kTag, typed(badAccount)),
         grpc::StatusCode::INVALID_ARGUMENT},
        {"operation value that does not decode",
         alter(kTag, typed("xray.app.proxyman.command.AddUserOperation",
                           "\x0a\x05"
                           "ab")),
         grpc::StatusCode::INVALID_ARGUMENT},
        {"add to an unknown tag", addRequest("other-inbound", "b@nuvlat"),
         grpc::StatusCode::NOT_FOUND},
        {"remove from an unknown tag", removeRequest("other-inbound", kEmail),
         grpc::StatusCode::NOT_FOUND},
        {"add an e-mail the inbound has", addRequest(kTag, kEmail),
         grpc::StatusCode::ALREADY_EXISTS},
        {"remove an e-mail the inbound lacks", removeRequest(kTag, "b@nuvlat"),
         grpc::StatusCode::NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the record so that the single call found below belongs to this case.
        standin_.ClearCalls();
        grpc::Status status = AlterInbound(c.request);
        EXPECT_EQ(status.error_code(), c.code) << status.error_message();
        EXPECT_FALSE(status.error_message().empty());
        // Listing the users is a control request and is not recorded, so it may stand between the
        // call and the check of the record.
        EXPECT_EQ(standin_.Users(), before);
        std::vector<RecordedCall> calls = standin_.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, static_cast<int>(c.code));
        EXPECT_EQ(calls[0].message, status.error_message());
    }
}

TEST_F(XrayStandinTest, RefusesARequestThatDoesNotDecode) {
    // Announces 16 bytes for field 1 and supplies only the 9 of "truncated". The cut-off length
    // alone makes it undecodable, so it serves for both request types.
    const std::string garbage = "\x0a\x10truncated";
    for (const auto& method :
         {std::string(standin::kAlterInboundMethod), std::string(standin::kGetStatsMethod)}) {
        SCOPED_TRACE(method);
        standin_.ClearCalls();
        // Needs the raw call, because a generated stub takes a message and would send only
        // well-formed bytes.
        grpc::Status status = RawCall(method, garbage);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        std::vector<RecordedCall> calls = standin_.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, method);
        // The bytes must be kept before decoding is tried, or a request that fails to decode would
        // leave nothing to record.
        EXPECT_EQ(calls[0].request, garbage);
    }
}

TEST_F(XrayStandinTest, CountsTrafficAndResetsAsItReads) {
    const std::string uplink = UplinkCounter(kEmail);
    const std::string downlink = DownlinkCounter(kEmail);
    stats::GetStatsResponse response;

    // Asking for a reset does not soften the answer: a counter that was never added to is refused,
    // not read as zero.
    grpc::Status missing = GetStats(statsRequest(uplink, true), &response);
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_NE(missing.error_message().find("not found"), std::string::npos);

    // Only the counter given is created.
    standin_.AddTraffic(kEmail, 1000, std::nullopt);
    EXPECT_EQ(GetStats(statsRequest(downlink, true), &response).error_code(),
              grpc::StatusCode::NOT_FOUND);

    // Adds to the existing uplink, 1000 + 48576 = 49576, and creates the downlink, which was
    // missing until now.
    standin_.AddTraffic(kEmail, 48576, 7);
    ASSERT_TRUE(GetStats(statsRequest(uplink, false), &response).ok());
    EXPECT_EQ(response.stat().name(), uplink);
    EXPECT_EQ(response.stat().value(), 49576);
    EXPECT_EQ(standin_.Counter(uplink), 49576);  // no reset asked

    ASSERT_TRUE(GetStats(statsRequest(uplink, true), &response).ok());
    // The answer carries the value from before the reset; only the stored counter drops to zero.
    EXPECT_EQ(response.stat().value(), 49576);
    EXPECT_EQ(standin_.Counter(uplink), 0);
    // A reset counter still exists and reads zero.
    ASSERT_TRUE(GetStats(statsRequest(uplink, true), &response).ok());
    EXPECT_EQ(response.stat().value(), 0);
    // Resetting the uplink leaves the same user's downlink alone.
    EXPECT_EQ(standin_.Counter(downlink), 7);
    EXPECT_EQ(standin_.Counter("user>>>nobody>>>traffic>>>uplink"), std::nullopt);
}

TEST_F(XrayStandinTest, QueriesCountersBySubstringKeepingThemAfterTheirUserLeaves) {
    // Differs from kEmail only in its first character, so a pattern on the tail matches both users
    // and one on the first eight characters matches a single user.
    const std::string other = "0f0d7c1e-2b3a-4c5d-9e6f-a1b2c3d4e5f6@nuvlat";
    standin_.AddTraffic(kEmail, 100, 200);
    standin_.AddTraffic(other, 5, std::nullopt);
    ASSERT_TRUE(AlterInbound(addRequest(kTag, kEmail)).ok());
    // The proxy keeps a user's counters when the user leaves the inbound.
    ASSERT_TRUE(AlterInbound(removeRequest(kTag, kEmail)).ok());

    auto query = [&](const std::string& pattern, bool reset) {
        stats::QueryStatsRequest request;
        request.set_pattern(pattern);
        request.set_reset(reset);
        grpc::ClientContext context;
        stats::QueryStatsResponse response;
        // An EXPECT and not an ASSERT, since gtest's ASSERT macros return without a value and this
        // lambda returns a map.
        EXPECT_TRUE(stats_->QueryStats(&context, request, &response).ok());
        // Collected into a map so that the comparisons do not depend on the order of the answer.
        std::map<std::string, std::int64_t> found;
        for (const stats::Stat& stat : response.stat()) found[stat.name()] = stat.value();
        return found;
    };
    // A substring anywhere in the name, not a prefix.
    EXPECT_EQ(query("6@nuvlat>>>traffic>>>", false),
              (std::map<std::string, std::int64_t>{{UplinkCounter(kEmail), 100},
                                                   {DownlinkCounter(kEmail), 200},
                                                   {UplinkCounter(other), 5}}));
    // The values returned are those from before the reset, and only matched counters are zeroed:
    // the other user's 5 must survive.
    EXPECT_EQ(query("8f0d7c1e", true),
              (std::map<std::string, std::int64_t>{{UplinkCounter(kEmail), 100},
                                                   {DownlinkCounter(kEmail), 200}}));
    EXPECT_EQ(standin_.Counter(UplinkCounter(kEmail)), 0);
    EXPECT_EQ(standin_.Counter(UplinkCounter(other)), 5);
    // No counter matched is an empty answer, not a refusal.
    EXPECT_TRUE(query("nobody", false).empty());
}

TEST_F(XrayStandinTest, TellsItsUptimeWhichARestartStartsAgain) {
    // A call sent on the connection to the process stopped fails: the next one finds the new.
    auto uptime = [&] {
        stats::SysStatsResponse response;
        grpc::Status status;
        // Bounded, so a server that never comes back ends in a failed check below and not in an
        // endless loop.
        for (int attempt = 0; attempt < 50; ++attempt) {
            grpc::ClientContext context;
            // Makes the call wait while the channel reconnects instead of failing at once; the
            // deadline keeps that wait to 10 seconds an attempt.
            context.set_wait_for_ready(true);
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
            status = stats_->GetSysStats(&context, stats::SysStatsRequest(), &response);
            if (status.ok()) break;
        }
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response.uptime();
    };
    // Uptime is told in whole seconds, so the sleep has to go past one full second to read at
    // least 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_GE(uptime(), 1u);
    standin_.Stop();
    standin_.Start();
    EXPECT_EQ(uptime(), 0u);
    // The record went with the stopped process, so the uptime read before the restart is not in
    // it. Attempts that failed on the old connection did not reach the new process and are not
    // counted either.
    ASSERT_EQ(standin_.Calls().size(), 1u);
    EXPECT_EQ(standin_.Calls()[0].method, standin::kGetSysStatsMethod);
}

// Mixes one accepted call with two refused ones, as refusals must be recorded too, and in the
// order they were sent.
TEST_F(XrayStandinTest, RecordsEveryCallWithItsBytesAndAnswer) {
    const proxyman::AlterInboundRequest add = addRequest(kTag, kEmail, "");
    const proxyman::AlterInboundRequest remove = removeRequest(kTag, "b@nuvlat");
    const stats::GetStatsRequest read = statsRequest(UplinkCounter(kEmail), true);
    stats::GetStatsResponse response;
    ASSERT_TRUE(AlterInbound(add).ok());
    ASSERT_FALSE(AlterInbound(remove).ok());
    ASSERT_FALSE(GetStats(read, &response).ok());

    std::vector<RecordedCall> calls = standin_.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "/xray.app.proxyman.command.HandlerService/AlterInbound");
    EXPECT_EQ(calls[0].code, 0);
    EXPECT_EQ(calls[1].code, static_cast<int>(grpc::StatusCode::NOT_FOUND));
    EXPECT_EQ(calls[2].method, "/xray.app.stats.command.StatsService/GetStats");
    EXPECT_EQ(calls[2].code, static_cast<int>(grpc::StatusCode::NOT_FOUND));

    proxyman::AlterInboundRequest decodedAdd;
    proxyman::AlterInboundRequest decodedRemove;
    stats::GetStatsRequest decodedRead;
    ASSERT_TRUE(decodedAdd.ParseFromString(calls[0].request));
    ASSERT_TRUE(decodedRemove.ParseFromString(calls[1].request));
    ASSERT_TRUE(decodedRead.ParseFromString(calls[2].request));
    // Compares decoded messages because what matters here is that the content arrived whole; exact
    // bytes have a test of their own.
    EXPECT_TRUE(MessageDifferencer::Equals(decodedAdd, add)) << decodedAdd.DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(decodedRemove, remove)) << decodedRemove.DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(decodedRead, read)) << decodedRead.DebugString();

    standin_.ClearCalls();
    EXPECT_TRUE(standin_.Calls().empty());
}

TEST_F(XrayStandinTest, RecordsTheBytesExactlyAsTheyArrived) {
    // The same request as addRequest(kTag, ...) would make, but with its fields in reverse order
    // and the tag sent twice: a re-encoding of the decoded message would differ.
    proxyman::AlterInboundRequest canonical = addRequest(kTag, kEmail);
    // Protobuf accepts fields in any order and lets the last value of a repeated singular field
    // win, so this decodes to the canonical request. Were "other" to win, the add would fail with
    // NOT_FOUND.
    std::string bytes = lengthDelimited(2, canonical.operation().SerializeAsString()) +
                        lengthDelimited(1, "other") + lengthDelimited(1, kTag);

    ASSERT_TRUE(RawCall(std::string(standin::kAlterInboundMethod), bytes).ok());
    std::vector<RecordedCall> calls = standin_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, bytes);
    // Guards the test itself: if the two encodings were equal, a record made by re-encoding would
    // pass unnoticed.
    EXPECT_NE(calls[0].request, canonical.SerializeAsString());
    EXPECT_EQ(standin_.Users().size(), 1u);  // the last tag counts, as protobuf decodes it
}

TEST_F(XrayStandinTest, RestartsOnTheSamePortWithAnEmptyState) {
    ASSERT_TRUE(AlterInbound(addRequest(kTag, kEmail)).ok());
    // Taken before the stop, to compare with the port after the new start. A channel is bound to
    // its address, so another port would leave clients unable to reconnect.
    const int port = standin_.Port();

    standin_.Stop();
    // Fails without waiting, as calls do by default when the channel cannot connect.
    EXPECT_FALSE(AlterInbound(addRequest(kTag, kEmail)).ok());
    standin_.Start();
    EXPECT_EQ(standin_.Port(), port);
    EXPECT_TRUE(standin_.Users().empty());
    EXPECT_TRUE(standin_.Calls().empty());

    // A channel made before the restart reaches the new process, as the daemon's does.
    grpc::ClientContext context;
    // The failed call above may have left the channel pausing before its next attempt to connect.
    // Without waiting for readiness this call could fail though the server is already up.
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    proxyman::AlterInboundResponse response;
    EXPECT_TRUE(handler_->AlterInbound(&context, addRequest(kTag, kEmail), &response).ok());
    EXPECT_EQ(standin_.Users().size(), 1u);
}

TEST_F(XrayStandinTest, LogsOneLinePerCall) {
    ASSERT_TRUE(AlterInbound(addRequest(kTag, kEmail)).ok());
    ASSERT_FALSE(AlterInbound(addRequest("other-inbound", kEmail)).ok());
    stats::GetStatsResponse response;
    ASSERT_FALSE(GetStats(statsRequest(UplinkCounter(kEmail), true), &response).ok());
    standin_.Users();  // the control call's line comes after the three above

    std::string output = standin_.Output();
    // The search text ends in a newline, so an accepted call must log nothing after OK, and the
    // refused one below nothing after its message.
    EXPECT_NE(
        output.find("AlterInbound add tag=vless-inbound email=" + std::string(kEmail) + ": OK\n"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("AlterInbound add tag=other-inbound email=" + std::string(kEmail) +
                          ": NOT_FOUND inbound other-inbound not found\n"),
              std::string::npos)
        << output;
    // A read asking for a reset is marked by the bare word after the name. The text stops at the
    // status, leaving the wording of the message open.
    EXPECT_NE(output.find("GetStats name=" + UplinkCounter(kEmail) + " reset: NOT_FOUND"),
              std::string::npos)
        << output;
}

// The same API without a child process, here with two inbounds to show how a tag is chosen.
TEST(InProcessXrayStandinTest, ServesTheSameApi) {
    InProcessXrayStandin standin({"first", "second"});
    auto channel = grpc::CreateChannel(standin.Address(), grpc::InsecureChannelCredentials());
    auto handler = proxyman::HandlerService::NewStub(channel);
    grpc::ClientContext context;
    proxyman::AlterInboundResponse response;
    ASSERT_TRUE(handler->AlterInbound(&context, addRequest("second", kEmail), &response).ok());

    EXPECT_TRUE(standin.Users().empty());  // the first inbound is the default
    ASSERT_EQ(standin.Users("second").size(), 1u);
    EXPECT_EQ(standin.Users("second")[0].email, kEmail);
    // Only the call made over the channel is recorded; the user listings before it are direct
    // reads.
    ASSERT_EQ(standin.Calls().size(), 1u);
    // Takes no tag: counters belong to an e-mail, not to an inbound.
    standin.AddTraffic(kEmail, 5, 6);
    EXPECT_EQ(standin.Counter(DownlinkCounter(kEmail)), 6);
    // Without a tag this looks in "first", where the user is not, and throws instead of passing
    // silently. The user must still be in "second" for the next line to succeed.
    EXPECT_THROW(standin.Forget(kEmail), std::runtime_error);
    standin.Forget(kEmail, "second");
    EXPECT_TRUE(standin.Users("second").empty());
}

}  // namespace
}  // namespace skerro::testing
