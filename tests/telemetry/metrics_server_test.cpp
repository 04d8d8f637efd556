// The metrics server over real HTTP, read with curl and checked with promtool.

#include "telemetry/metrics_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "telemetry/metrics.h"
#include "tests/support/exposition.h"
#include "tests/support/free_port.h"
#include "tests/support/http.h"

namespace skerro::telemetry {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using Monitor = delivery::vless::Monitor;

class MetricsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        metrics_ = std::make_shared<Metrics>("9.9.9", [this] { return activeUsers_.load(); });
        for (int attempt = 0; attempt < 3 && server_ == nullptr; ++attempt) {
            address_ = testing::LoopbackAddress(testing::FreePort());
            auto served = ServeMetrics(address_, metrics_, [this] { return verdict(); });
            if (served) server_ = *std::move(served);
        }
        ASSERT_NE(server_, nullptr);
    }

    Health::Verdict verdict() const {
        std::lock_guard guard(lock_);
        return verdict_;
    }
    void setVerdict(Health::Verdict verdict) {
        std::lock_guard guard(lock_);
        verdict_ = std::move(verdict);
    }
    std::string url(const std::string& path) const { return "http://" + address_ + path; }

    std::atomic<std::size_t> activeUsers_ = 0;
    std::shared_ptr<Metrics> metrics_;
    mutable std::mutex lock_;
    Health::Verdict verdict_{.ready = true, .subscribed = true, .stuck = ""};
    std::string address_;
    std::unique_ptr<MetricsServer> server_;
};

TEST_F(MetricsServerTest, ServesEveryMetricWithWhatItWasTold) {
    activeUsers_ = 3;
    metrics_->Event(Monitor::Event::kUp);
    metrics_->Event(Monitor::Event::kUp);
    metrics_->Event(Monitor::Event::kBadKey);
    metrics_->ProxyCalled(Monitor::ProxyCall::kAdd, true);
    metrics_->ProxyCalled(Monitor::ProxyCall::kRemove, false);
    metrics_->ProxyCalled(Monitor::ProxyCall::kStats, true);
    metrics_->ProxyCalled(Monitor::ProxyCall::kStats, true);
    metrics_->Charged(Monitor::Charge::kApplied, 1.5);
    metrics_->Charged(Monitor::Charge::kApplied, 2.25);
    metrics_->Charged(Monitor::Charge::kCarried, 100);
    metrics_->Charged(Monitor::Charge::kMaybeApplied, 1000);
    metrics_->Carried(100);
    metrics_->QuotaRemoval();
    metrics_->Subscribed(true);
    metrics_->TicksSkipped(4);
    metrics_->AccountingBegan(90s, std::chrono::system_clock::from_time_t(1'700'000'000));
    metrics_->CycleEnded(700ms, std::chrono::system_clock::from_time_t(1'700'000'090));
    metrics_->CycleEnded(20s, std::chrono::system_clock::from_time_t(1'700'000'180));

    const testing::HttpResponse response = testing::HttpGet(url("/metrics"));
    ASSERT_EQ(response.status, 200);
    EXPECT_THAT(testing::SkerroSamples(response.body),
                IsSupersetOf({
                    "skerro_active_users 3",
                    "skerro_events_total{kind=\"up\"} 2",
                    "skerro_events_total{kind=\"down\"} 0",
                    "skerro_events_total{kind=\"unknown\"} 0",
                    "skerro_events_total{kind=\"bad_key\"} 1",
                    "skerro_proxy_calls_total{method=\"add\",result=\"ok\"} 1",
                    "skerro_proxy_calls_total{method=\"add\",result=\"error\"} 0",
                    "skerro_proxy_calls_total{method=\"remove\",result=\"ok\"} 0",
                    "skerro_proxy_calls_total{method=\"remove\",result=\"error\"} 1",
                    "skerro_proxy_calls_total{method=\"stats\",result=\"ok\"} 2",
                    "skerro_proxy_calls_total{method=\"stats\",result=\"error\"} 0",
                    "skerro_charges_total{result=\"applied\"} 2",
                    "skerro_charges_total{result=\"carried\"} 1",
                    "skerro_charges_total{result=\"maybe_applied\"} 1",
                    "skerro_charged_mebibytes_total 3.75",
                    "skerro_carried_mebibytes 100",
                    "skerro_quota_removals_total 1",
                    "skerro_store_subscription_up 1",
                    "skerro_ticks_skipped_total 4",
                    "skerro_cycle_period_seconds 90",
                    "skerro_cycles_total 2",
                    "skerro_cycle_duration_seconds_count 2",
                    "skerro_cycle_duration_seconds_sum 20.7",
                    "skerro_cycle_duration_seconds_bucket{le=\"0.5\"} 0",
                    "skerro_cycle_duration_seconds_bucket{le=\"1\"} 1",
                    "skerro_cycle_duration_seconds_bucket{le=\"10\"} 1",
                    "skerro_cycle_duration_seconds_bucket{le=\"30\"} 2",
                    "skerro_cycle_duration_seconds_bucket{le=\"+Inf\"} 2",
                    "skerro_last_cycle_end_timestamp_seconds 1700000180",
                    "skerro_build_info{version=\"9.9.9\"} 1",
                }));

    // The active users are counted at each scrape.
    activeUsers_ = 7;
    EXPECT_THAT(testing::SkerroSamples(testing::HttpGet(url("/metrics")).body),
                Contains("skerro_active_users 7"));

    const auto [status, said] = testing::PromtoolCheckMetrics(response.body);
    EXPECT_EQ(status, 0) << said;
}

TEST_F(MetricsServerTest, HealthzAnswersTheVerdict) {
    testing::HttpResponse healthy = testing::HttpGet(url("/healthz"));
    EXPECT_EQ(healthy.status, 200);
    EXPECT_EQ(healthy.body, "ok\n");

    setVerdict(
        {.ready = true, .subscribed = false, .stuck = "the accounting cycle has run for 11 s"});
    testing::HttpResponse sick = testing::HttpGet(url("/healthz"));
    EXPECT_EQ(sick.status, 503);
    EXPECT_EQ(sick.body, "the store subscription is down\nthe accounting cycle has run for 11 s\n");

    setVerdict({.ready = false, .subscribed = false, .stuck = ""});
    EXPECT_EQ(testing::HttpGet(url("/healthz")).status, 503);

    EXPECT_EQ(testing::HttpGet(url("/healthz/more")).status, 404);
    EXPECT_EQ(testing::HttpGet(url("/")).status, 404);
}

TEST_F(MetricsServerTest, AnAddressInUseOrNotTakenIsRefusedWithTheReason) {
    EXPECT_EQ(server_->Port(), std::stoi(address_.substr(address_.rfind(':') + 1)));

    auto again = ServeMetrics(address_, metrics_, [] { return Health::Verdict{}; });
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message,
              "\"" + address_ + "\": cannot bind to " + address_ + ": 98 (Address already in use)");

    auto malformed = ServeMetrics(":9100", metrics_, [] { return Health::Verdict{}; });
    ASSERT_FALSE(malformed.has_value());
    EXPECT_THAT(malformed.error().message, HasSubstr("the host is missing"));

    // The first server goes on serving.
    EXPECT_EQ(testing::HttpGet(url("/healthz")).status, 200);
}

}  // namespace
}  // namespace skerro::telemetry
