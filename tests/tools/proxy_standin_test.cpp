// What tests ask of the proxy-API stand-in beyond the API itself (a restart in place, another
// reader with reset, failing adds, stats calls that hang or are not served, the runtime figures),
// through the ProxyStandin interface of either wrapper, checked over the proxy's own API.

#include "tests/support/proxy_standin.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/xray_standin.h"
#include "tests/tools/proxy_api_calls.h"

namespace skerro::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kInbound[] = "vless-inbound";
// Used in both directions: a call that is held must still be unanswered after it, and a call that
// is free must be answered within it.
constexpr auto kShortWait = 300ms;
// The words a gRPC server written in Go uses for a service it does not have, compared in full.
constexpr char kNoStatsService[] = "unknown service xray.app.stats.command.StatsService";

// The test parameter: which implementation of ProxyStandin a test runs against.
enum class Wrapper { kChildProcess, kInProcess };

// Both wrappers get the same inbound and stats setting, so one set of expectations holds for
// either.
std::unique_ptr<ProxyStandin> makeStandin(Wrapper wrapper,
                                          StatsServing stats = StatsServing::kServed) {
    if (wrapper == Wrapper::kChildProcess) {
        return std::make_unique<XrayStandin>(std::vector<std::string>{kInbound}, stats);
    }
    return std::make_unique<InProcessXrayStandin>(std::vector<std::string>{kInbound}, stats);
}

// The map drops the order of the answer, so tests can compare contents directly. A name that came
// twice would be kept once, with its last value.
std::map<std::string, std::int64_t> byName(const stats::QueryStatsResponse& response) {
    std::map<std::string, std::int64_t> values;
    for (const stats::Stat& stat : response.stat()) values[stat.name()] = stat.value();
    return values;
}

// Codes are gRPC's numbers: 0 is OK, 12 UNIMPLEMENTED, 13 INTERNAL.
std::vector<int> codesOf(const std::vector<RecordedCall>& calls) {
    std::vector<int> codes;
    for (const RecordedCall& call : calls) codes.push_back(call.code);
    return codes;
}

// Keeps the order of the record, which is what the tests compare.
std::vector<std::string> methodsOf(const std::vector<RecordedCall>& calls) {
    std::vector<std::string> methods;
    for (const RecordedCall& call : calls) methods.push_back(call.method);
    return methods;
}

class ProxyStandinTest : public ::testing::TestWithParam<Wrapper> {
protected:
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a failed call the map is simply empty, so the reported failure is what tells it from a
    // query without matches.
    std::map<std::string, std::int64_t> query(const std::string& pattern, bool reset) {
        stats::QueryStatsResponse response;
        grpc::Status status = api_.QueryStats(pattern, reset, response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return byName(response);
    }

    // This goes through the API, so it adds to the record of calls and sets off a restart that is
    // armed.
    stats::SysStatsResponse sysStats() {
        stats::SysStatsResponse response;
        grpc::Status status = api_.GetSysStats(response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    }

    // Must stay above api_, which needs its address when built and is destroyed before it.
    std::unique_ptr<ProxyStandin> standin_ = makeStandin(GetParam());
    ProxyApiCalls api_{standin_->Address()};
};

// The names become part of each test's name, so gtest allows only letters, digits and underscores
// in them.
INSTANTIATE_TEST_SUITE_P(BothWrappers, ProxyStandinTest,
                         ::testing::Values(Wrapper::kChildProcess, Wrapper::kInProcess),
                         [](const ::testing::TestParamInfo<Wrapper>& param) {
                             return param.param == Wrapper::kChildProcess ? "ChildProcess"
                                                                          : "InProcess";
                         });

TEST_P(ProxyStandinTest, RestartInPlaceStartsANewRunOnTheSameConnection) {
    // Enough calls that the old run's allocations stand well above the new run's first seconds.
    constexpr int kUsers = 200;
    for (int n = 0; n < kUsers; ++n) {
        ASSERT_TRUE(api_.AlterInbound(addRequest(kInbound, std::to_string(n) + "@x")).ok());
    }
    // Traffic is put in directly and leaves no entry in the record of calls.
    standin_->AddTraffic("0@x", 5, 6);
    const stats::SysStatsResponse before = sysStats();
    // Taken after the figures are read, so the 200 adds and that read are already in the count.
    const std::size_t calls = standin_->Calls().size();
    // The argument false asks for the state without starting a connection. The check that the
    // channel stays READY further down means something only if it is READY here.
    ASSERT_EQ(api_.Channel().GetState(false), GRPC_CHANNEL_READY);

    standin_->Restart();
    EXPECT_TRUE(standin_->Users().empty());
    EXPECT_EQ(standin_->Counter(UplinkCounter("0@x")), std::nullopt);
    EXPECT_TRUE(query("", false).empty());
    const stats::SysStatsResponse after = sysStats();
    // These totals only grow within one run, so a smaller value shows that a new run has begun.
    EXPECT_LT(after.mallocs(), before.mallocs());
    EXPECT_LT(after.totalalloc(), before.totalalloc());
    // Holds only if the figures are read before the new run's uptime first moves on from zero.
    EXPECT_EQ(after.uptime(), 0u);
    // The connection went on as it was: the channel never left READY.
    EXPECT_FALSE(api_.Channel().WaitForStateChange(GRPC_CHANNEL_READY,
                                                   std::chrono::system_clock::now() + kShortWait));
    // The new run takes the same users again; the record of calls went on across the restart.
    EXPECT_TRUE(api_.AlterInbound(addRequest(kInbound, "0@x")).ok());
    // The three are the query, the read of the figures and the add; Users and Counter are not API
    // calls.
    EXPECT_EQ(standin_->Calls().size(), calls + 3);
}

// The call that sets off the restart must itself succeed, which sysStats checks. The query before
// it shows that other calls leave the restart armed.
TEST_P(ProxyStandinTest, RestartsRightAfterTheNextSysStatsIsAnswered) {
    ASSERT_TRUE(api_.AlterInbound(addRequest(kInbound, "a@x")).ok());
    standin_->AddTraffic("a@x", 5, 6);
    standin_->RestartAfterNextSysStats();
    EXPECT_EQ(query("a@x", false).size(), 2u);  // armed, not yet carried out
    EXPECT_EQ(standin_->Users().size(), 1u);

    sysStats();
    EXPECT_TRUE(query("a@x", false).empty());
    EXPECT_TRUE(standin_->Users().empty());
    // Once only: the new run keeps what it gets.
    standin_->AddTraffic("a@x", 1, std::nullopt);
    // Were the restart still armed, this call would wipe the counter just added and the query
    // would come back empty.
    sysStats();
    EXPECT_EQ(query("a@x", false),
              (std::map<std::string, std::int64_t>{{UplinkCounter("a@x"), 1}}));
    // One unbroken record of six calls, from before and after the restart.
    EXPECT_EQ(
        methodsOf(standin_->Calls()),
        (std::vector<std::string>{
            std::string(standin::kAlterInboundMethod), std::string(standin::kQueryStatsMethod),
            std::string(standin::kGetSysStatsMethod), std::string(standin::kQueryStatsMethod),
            std::string(standin::kGetSysStatsMethod), std::string(standin::kQueryStatsMethod)}));
}

TEST_P(ProxyStandinTest, ReadsWithResetAsAnotherReaderWould) {
    standin_->AddTraffic("a@x", 100, 200);
    standin_->AddTraffic("b@x", 5, std::nullopt);

    // Returns the values as they stood before the reset: 100 and 200, not zeros.
    EXPECT_EQ(standin_->ReadWithReset("a@x"),
              (std::map<std::string, std::int64_t>{{UplinkCounter("a@x"), 100},
                                                   {DownlinkCounter("a@x"), 200}}));
    // The daemon's next read finds them zeroed; other counters are untouched.
    stats::GetStatsResponse response;
    // That the call succeeds shows a reset leaves the counter in place at zero instead of removing
    // it.
    ASSERT_TRUE(api_.GetStats(statsRequest(UplinkCounter("a@x"), false), response).ok());
    EXPECT_EQ(response.stat().value(), 0);
    EXPECT_EQ(standin_->Counter(UplinkCounter("b@x")), 5);
    // No match gives an empty map, not an error.
    EXPECT_TRUE(standin_->ReadWithReset("nobody").empty());
    // Only the daemon's own call is recorded.
    EXPECT_EQ(methodsOf(standin_->Calls()),
              std::vector<std::string>{std::string(standin::kGetStatsMethod)});
}

TEST_P(ProxyStandinTest, FailsTheNextAddsWithTheStatusGivenThenAddsAgain) {
    // The count is of adds, whichever user they name: two different users use it up, and the third
    // add goes through.
    standin_->FailAdds(2, standin::Code::kInternal, "transient failure");
    for (const char* email : {"a@x", "b@x"}) {
        SCOPED_TRACE(email);
        grpc::Status status = api_.AlterInbound(addRequest(kInbound, email));
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
        EXPECT_EQ(status.error_message(), "transient failure");
    }
    EXPECT_TRUE(standin_->Users().empty());
    // A user whose add failed can be added again, since the failed attempt left nothing behind.
    EXPECT_TRUE(api_.AlterInbound(addRequest(kInbound, "a@x")).ok());
    EXPECT_TRUE(api_.AlterInbound(removeRequest(kInbound, "a@x")).ok());

    const std::vector<RecordedCall> calls = standin_->Calls();
    // Failed calls are recorded too, with the code and message the caller was given.
    EXPECT_EQ(codesOf(calls), (std::vector<int>{13, 13, 0, 0}));
    EXPECT_EQ(calls[0].message, "transient failure");
    // OK is no failure and a negative count means nothing, so both are refused with an exception.
    EXPECT_THROW(standin_->FailAdds(1, standin::Code::kOk, ""), std::runtime_error);
    EXPECT_THROW(standin_->FailAdds(-1, standin::Code::kInternal, ""), std::runtime_error);
}

TEST_P(ProxyStandinTest, WithoutTheStatsServiceEveryStatsCallIsUnimplemented) {
    std::unique_ptr<ProxyStandin> standin = makeStandin(GetParam(), StatsServing::kAbsent);
    ProxyApiCalls api(standin->Address());
    // Counters can be filled and read directly even when the API does not serve them, which lets
    // the test see below that no reset took place.
    standin->AddTraffic("a@x", 1, 1);
    ASSERT_TRUE(api.AlterInbound(addRequest(kInbound, "a@x")).ok());

    stats::GetStatsResponse read;
    stats::QueryStatsResponse queried;
    stats::SysStatsResponse figures;
    // A braced list is evaluated from left to right, so the calls are recorded in this order after
    // the add.
    const grpc::Status statuses[] = {
        api.GetStats(statsRequest(UplinkCounter("a@x"), true), read),
        api.QueryStats("", true, queried),
        api.GetSysStats(figures),
    };
    for (const grpc::Status& status : statuses) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_EQ(status.error_message(), kNoStatsService);
    }
    EXPECT_EQ(standin->Counter(UplinkCounter("a@x")), 1);  // nothing was reset
    const std::vector<RecordedCall> calls = standin->Calls();
    EXPECT_EQ(codesOf(calls), (std::vector<int>{0, 12, 12, 12}));
    EXPECT_EQ(calls[3].method, standin::kGetSysStatsMethod);
    EXPECT_EQ(calls[3].message, kNoStatsService);
}

TEST_P(ProxyStandinTest, HeldStatsCallsWaitUntilReleasedAndAreThenCarriedOutInOrder) {
    standin_->AddTraffic("a@x", 100, std::nullopt);
    standin_->HoldStatsUntilReleased();

    stats::GetStatsResponse read;
    EXPECT_EQ(
        api_.GetStats(statsRequest(UplinkCounter("a@x"), true), read, kShortWait).error_code(),
        grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(standin_->Counter(UplinkCounter("a@x")), 100);  // not carried out yet
    // Only the stats service hangs.
    EXPECT_TRUE(api_.AlterInbound(addRequest(kInbound, "a@x")).ok());
    // The query blocks until the release, so it needs a thread of its own; a gRPC stub may be used
    // from several threads at once.
    auto queried = std::async(std::launch::async, [&] { return query("a@x", false); });
    EXPECT_EQ(queried.wait_for(kShortWait), std::future_status::timeout);

    standin_->ReleaseStats();
    // The read whose caller gave up was carried out first: the query finds its reset.
    EXPECT_EQ(queried.get(), (std::map<std::string, std::int64_t>{{UplinkCounter("a@x"), 0}}));
    // The add comes first although the read was sent before it: a held call takes its place in the
    // record when it is carried out.
    EXPECT_EQ(methodsOf(standin_->Calls()),
              (std::vector<std::string>{std::string(standin::kAlterInboundMethod),
                                        std::string(standin::kGetStatsMethod),
                                        std::string(standin::kQueryStatsMethod)}));
    stats::SysStatsResponse figures;
    EXPECT_TRUE(api_.GetSysStats(figures, kShortWait).ok());
}

TEST_P(ProxyStandinTest, TimedHoldDelaysEveryStatsCallUntilReleased) {
    // Longer than kShortWait, so that the last call below could not be answered in time if the
    // hold were still on.
    constexpr auto kEach = 400ms;
    standin_->HoldStats(kEach);
    stats::SysStatsResponse figures;
    // Two calls, to show that the delay applies to each and is not used up by the first.
    for (int call = 0; call < 2; ++call) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(api_.GetSysStats(figures).ok());
        EXPECT_GE(std::chrono::steady_clock::now() - sent, kEach);
    }
    // Its deadline of 100 ms falls well inside the 400 ms hold.
    EXPECT_EQ(api_.GetSysStats(figures, kEach / 4).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    standin_->ReleaseStats();
    EXPECT_TRUE(api_.GetSysStats(figures, kShortWait).ok());
}

TEST_P(ProxyStandinTest, AnswersEveryRuntimeFigureGrowingWithTheWork) {
    // About five collections' worth of allocations.
    constexpr int kUsers = 1000;
    constexpr int kQueries = 50;
    // Two counters for each user, so 2000 in all.
    for (int n = 0; n < kUsers; ++n) standin_->AddTraffic(std::to_string(n) + "@x", 1, 1);
    const stats::SysStatsResponse first = sysStats();
    // Matches both counters of each user. Fifty answers of 2000 counters are the work that has to
    // show in the figures.
    for (int n = 0; n < kQueries; ++n) ASSERT_EQ(query("@x>>>", false).size(), 2u * kUsers);

    // Totals are compared with the first reading, while levels such as alloc and sys are checked
    // only within this one, since they may fall as well as rise.
    const stats::SysStatsResponse figures = sysStats();
    EXPECT_GT(figures.numgoroutine(), 0u);
    EXPECT_GT(figures.numgc(), first.numgc());
    EXPECT_GT(figures.alloc(), 0u);
    EXPECT_GT(figures.totalalloc(), first.totalalloc());
    EXPECT_GE(figures.sys(), figures.alloc());
    EXPECT_GT(figures.mallocs(), first.mallocs());
    EXPECT_GE(figures.frees(), first.frees());
    // Exact only because all three figures come from the same answer.
    EXPECT_EQ(figures.liveobjects(), figures.mallocs() - figures.frees());
    EXPECT_GT(figures.pausetotalns(), first.pausetotalns());
}

// An answer of 30 MB: beyond what a gRPC client takes by default, which the stand-in must send.
TEST(ProxyStandinLimitsTest, AnswersAQueryOfFourHundredThousandCounters) {
    // Runs on one wrapper only, outside the parameterised suite.
    InProcessXrayStandin standin;
    constexpr int kUsers = 200000;
    // Each uplink holds its user's own number, so a lost or repeated counter would almost surely
    // change the total.
    for (int n = 0; n < kUsers; ++n) standin.AddTraffic(std::to_string(n) + "@x", n, 1);
    ProxyApiCalls api(standin.Address());

    stats::QueryStatsResponse response;
    grpc::Status status = api.QueryStats("user>>>", true, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.stat_size(), 2 * kUsers);
    std::int64_t total = 0;
    for (const stats::Stat& stat : response.stat()) total += stat.value();
    // Uplinks 0 to 199999 add up to 19,999,900,000 and the downlinks to 200,000. The product is
    // taken in 64 bits because it would overflow an int.
    EXPECT_EQ(total, std::int64_t{kUsers} * (kUsers - 1) / 2 + kUsers);
    // The query asked for a reset, so even the last user's counter, which held 199999, is now
    // zero.
    EXPECT_EQ(standin.Counter(UplinkCounter("199999@x")), 0);
}

// Uses XrayStandin itself, not the common interface, for its processor time and for pausing.
TEST(XrayStandinProcessTest, TellsItsProcessorTimeAndHangsWhilePaused) {
    XrayStandin standin;
    ProxyApiCalls api(standin.Address());
    for (int n = 0; n < 2000; ++n) standin.AddTraffic(std::to_string(n) + "@x", 1, 1);
    const double before = standin.ProcessorSeconds();
    // Work enough for a clock tick or more shows in it.
    EXPECT_TRUE(Eventually(
        [&] {
            // One query may cost less than the clock can show, so they are repeated without a
            // pause until the time moves, for up to 20 s.
            stats::QueryStatsResponse response;
            EXPECT_TRUE(api.QueryStats("", false, response).ok());
            return standin.ProcessorSeconds() > before;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(0)));

    // Unlike a hold on stats calls, this is meant to stop the whole process.
    standin.Pause();
    stats::SysStatsResponse figures;
    EXPECT_EQ(api.GetSysStats(figures, kShortWait).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    standin.Resume();
    // Given the full default timeout, not the short one, to allow for the process getting going
    // again.
    EXPECT_TRUE(api.GetSysStats(figures).ok());
}

}  // namespace
}  // namespace skerro::testing
