/*
 * Feeds sequences of gRPC channel states to a ConnectionTracker and checks what it tells after
 * each one. The table pins the rules: the first ready state is told as up, a drop after it as
 * lost, and the next ready state as back. Repeated ready states, and retries while the connection
 * is already lost, tell nothing. A failure before the first connection counts as lost too, so the
 * ready state after it is back and not up.
 */
#include "delivery/vless/proxy/connection_tracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace skerro::delivery::vless {
namespace {

using Connection = ProxyApi::Connection;

struct StateCase {
    const char* name;
    std::vector<grpc_connectivity_state> states;
    std::vector<std::optional<Connection>> told;  // one for each state
};

constexpr auto kIdle = GRPC_CHANNEL_IDLE;
constexpr auto kConnecting = GRPC_CHANNEL_CONNECTING;
constexpr auto kReady = GRPC_CHANNEL_READY;
constexpr auto kFailure = GRPC_CHANNEL_TRANSIENT_FAILURE;
constexpr auto kUp = Connection::kUp;
constexpr auto kLost = Connection::kLost;
constexpr auto kBack = Connection::kBack;
constexpr std::nullopt_t kNothing = std::nullopt;

class ConnectionTrackerTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(ConnectionTrackerTest, TellsEachChangeOnce) {
    const StateCase& c = GetParam();
    // An ASSERT and not an EXPECT: the loop takes its index from states, so a shorter told list
    // would be read past its end.
    ASSERT_EQ(c.states.size(), c.told.size());
    // One tracker sees the whole sequence, as its answer depends on the states before.
    ConnectionTracker tracker;
    for (std::size_t i = 0; i < c.states.size(); ++i) {
        EXPECT_EQ(tracker.See(c.states[i]), c.told[i]) << "state " << i;
    }
}

// The same state can mean different things: idle tells nothing before the first ready state, but
// is a loss right after one.
INSTANTIATE_TEST_SUITE_P(
    States, ConnectionTrackerTest,
    ::testing::Values(StateCase{"FirstConnectionIsUpNotBack",
                                {kIdle, kConnecting, kReady, kReady},
                                {kNothing, kNothing, kUp, kNothing}},
                      // A killed proxy drops the connection: the channel goes idle, then retries
                      // and fails again and again, until the proxy listens again.
                      StateCase{"RestartIsLostOnceThenBack",
                                {kReady, kIdle, kConnecting, kFailure, kConnecting, kFailure, kIdle,
                                 kConnecting, kReady},
                                {kUp, kLost, kNothing, kNothing, kNothing, kNothing, kNothing,
                                 kNothing, kBack}},
                      StateCase{"ProxyUnreachableAtStartIsLostThenBack",
                                {kIdle, kConnecting, kFailure, kConnecting, kReady},
                                {kNothing, kNothing, kLost, kNothing, kBack}},
                      StateCase{"EachRestartIsTold",
                                {kReady, kFailure, kReady, kIdle, kReady},
                                {kUp, kLost, kBack, kLost, kBack}},
                      StateCase{"ConnectingAfterStartIsNoLoss",
                                {kIdle, kConnecting, kIdle, kConnecting, kReady},
                                {kNothing, kNothing, kNothing, kNothing, kUp}}),
    [](const ::testing::TestParamInfo<StateCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace skerro::delivery::vless
