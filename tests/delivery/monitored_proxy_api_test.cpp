// What the monitor is told of each proxy call: a counter read that finds no counter (the proxy's
// answer for a user without traffic yet) and an add of a user the proxy holds apart from calls
// that fail.

#include "delivery/vless/proxy/monitored_proxy_api.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "delivery/vless/proxy/requests.h"
#include "delivery/vless/proxy/rpc_error.h"
#include "tests/delivery/fake_proxy_api.h"

namespace skerro::delivery::vless {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using Call = Monitor::ProxyCall;
using CallResult = Monitor::CallResult;

// Each row gives RpcError a status and checks both parts of the result. The message is always "rpc
// error: code = NAME desc = TEXT", even when the text is empty. The kind comes from the code where
// that says enough, so NotFound with no text is still kNotFound. For Unknown the text decides: one
// that ends in "not found." gives kNotFound, and one that ends in "already exists." gives
// kAlreadyExists.
TEST(RpcErrorTest, TellsAMissingThingFromARefusalAndAnUnreachableProxy) {
    struct Case {
        grpc::StatusCode code;
        const char* text;
        const char* message;
        ErrorCode kind;
    };
    const Case cases[] = {
        // The proxy's own errors come with code Unknown; a missing counter says so in its text.
        {grpc::StatusCode::UNKNOWN, "app/stats/command: user>>>a@b>>>traffic>>>uplink not found.",
         "rpc error: code = Unknown desc = app/stats/command: user>>>a@b>>>traffic>>>uplink not "
         "found.",
         ErrorCode::kNotFound},
        {grpc::StatusCode::NOT_FOUND, "x not found",
         "rpc error: code = NotFound desc = x not found", ErrorCode::kNotFound},
        {grpc::StatusCode::NOT_FOUND, "",
         "rpc error: code = NotFound desc = ", ErrorCode::kNotFound},
        {grpc::StatusCode::UNKNOWN, "User a@b already exists.",
         "rpc error: code = Unknown desc = User a@b already exists.", ErrorCode::kAlreadyExists},
        {grpc::StatusCode::ALREADY_EXISTS, "user a@b already exists in in",
         "rpc error: code = AlreadyExists desc = user a@b already exists in in",
         ErrorCode::kAlreadyExists},
        {grpc::StatusCode::UNIMPLEMENTED, "unknown service",
         "rpc error: code = Unimplemented desc = unknown service", ErrorCode::kRefused},
        {grpc::StatusCode::UNAVAILABLE, "failed to connect",
         "rpc error: code = Unavailable desc = failed to connect", ErrorCode::kUnavailable},
    };
    for (const Case& c : cases) {
        // The rows share the same two expectations, so the trace is what tells which row failed.
        SCOPED_TRACE(c.message);
        const Error error = RpcError(grpc::Status(c.code, c.text));
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.code, c.kind);
    }
}

class RecordingMonitor final : public Monitor {
public:
    // Keeps the method and the result in the order of the calls. The error pointer is not stored,
    // so nothing here depends on how long the error lives.
    void ProxyCalled(ProxyCall method, CallResult result, const Error* /*error*/) override {
        std::lock_guard guard(lock_);
        calls_.emplace_back(method, result);
    }
    // Returns a copy made under the lock, so the caller can go through it without holding the
    // lock.
    std::vector<std::pair<ProxyCall, CallResult>> Calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    // Mutable because Calls() is const and still has to lock.
    mutable std::mutex lock_;
    std::vector<std::pair<ProxyCall, CallResult>> calls_;
};

TEST(MonitoredProxyApiTest, NoCounterAndAUserHeldAlreadyAreToldApartFromAFailure) {
    const Config config{.Flow = "",
                        .Inbound = "in",
                        .Endpoint = "127.0.0.1:1",
                        .Identifier = "example.net",
                        .Encryption = "none"};
    const std::string uuid = "0123abcd-4567-89ab-cdef-0123456789ab";
    // Must come from the same uuid and config as the add request: the traffic and the counter
    // names below then belong to the user that was added.
    const std::string email = UserEmail(uuid, config);
    auto fake = std::make_unique<FakeProxyApi>();
    // Taken before the move below, which leaves `fake` null; the object itself stays where it is,
    // so the test can still reach it behind the wrapper.
    FakeProxyApi& proxy = *fake;
    auto monitor = std::make_shared<RecordingMonitor>();
    std::unique_ptr<ProxyApi> api = Monitored(std::move(fake), monitor);

    xray::app::proxyman::command::AlterInboundRequest add;
    // Built once and sent twice below: the second, identical send is what makes the user a
    // duplicate.
    BuildAddUser(uuid, config, add);
    xray::app::stats::command::GetStatsRequest read;
    read.set_name(UplinkCounter(email));
    xray::app::proxyman::command::AlterInboundRequest remove;
    BuildRemoveUser(uuid, config, remove);

    // The visitor drops the names and values, since only the returned number of counters is
    // compared.
    const auto query = [&] { return api->QueryCounters("user>>>", [](std::string_view, std::int64_t) {}); };

    // The order of these calls matters, as each one relies on the state the earlier ones left in
    // the fake: the second add needs the first, and the reads find counters only after AddTraffic.
    EXPECT_TRUE(api->AlterInbound(add).has_value());
    EXPECT_FALSE(api->AlterInbound(add).has_value());  // the proxy has the user
    EXPECT_FALSE(api->GetStats(read).has_value());     // no traffic yet: no counter
    EXPECT_EQ(query(), 0u);                           // answered, with no counter in it
    proxy.AddTraffic(email, 10);
    EXPECT_TRUE(api->GetStats(read).has_value());
    EXPECT_EQ(query(), 2u);
    EXPECT_TRUE(api->AlterInbound(remove).has_value());
    EXPECT_FALSE(api->AlterInbound(remove).has_value());  // "not found", but no counter read

    // ElementsAre wants exactly these eight pairs in call order, so a call told twice or not at
    // all fails too. The first query returned a value, 0, and is still told as kNoCounter, while
    // the second remove fails and is told as kError: the result depends on the method as well as
    // on the answer.
    EXPECT_THAT(
        monitor->Calls(),
        ElementsAre(Pair(Call::kAdd, CallResult::kOk), Pair(Call::kAdd, CallResult::kExists),
                    Pair(Call::kStats, CallResult::kNoCounter),
                    Pair(Call::kQuery, CallResult::kNoCounter), Pair(Call::kStats, CallResult::kOk),
                    Pair(Call::kQuery, CallResult::kOk), Pair(Call::kRemove, CallResult::kOk),
                    Pair(Call::kRemove, CallResult::kError)));
}

}  // namespace
}  // namespace skerro::delivery::vless
