// The composition root: builds every long-lived object in order, starts the delivery, then waits
// for a stop signal. Every exit of the process is decided here.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/standard_descriptors.h"
#include "common/start_failure.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "config/dated_line.h"
#include "config/settings_line.h"
#include "config/usage.h"
#include "delivery/vless/accounting/journal_opening.h"
#include "delivery/vless/counters_mode.h"
#include "delivery/vless/event.h"
#include "delivery/vless/manager.h"
#include "delivery/vless/proxy/library_log.h"
#include "delivery/vless/vless.h"
#include "logger/logger.h"
#include "repository/reset/charge_identity.h"
#include "repository/cumulative/counter_script.h"
#include "repository/repository.h"
#include "storage/redis.h"
#include "storage/tls_warnings.h"
#include "telemetry/telemetry.h"

namespace {

using namespace skerro;

// The value of a factory, or the end of the process with its fatal line.
template <typename T>
T orExit(StartResult<T> made, const logger::Logger& log) {
    if (!made) log.Fatal(made.error().message, logger::Err(made.error().reason));
    return *std::move(made);
}

// The usage journal. Cumulative counters need none, as the store keeps what they were charged up
// to: it is read once, for what a run with counters read with reset left in it.
std::shared_ptr<journal::UsageJournal> openJournal(const config::Config& configuration,
                                                   const logger::Logger& log) {
    if (delivery::vless::CountersModeOf(*configuration.VLess) ==
        delivery::vless::CountersMode::kCumulative) {
        log.Info("reading cumulative counters", logger::Text("node", configuration.VLess->Node));
    }
    return orExit(delivery::vless::OpenUsageJournal(configuration.Storage->Journal, log), log);
}

// What the store keeps for the charges in the way the counters are read, which an eviction
// policy may take: the store's warning names it. Settings that name no way end the start later.
storage::EvictionStake evictionStakeOf(const delivery::vless::Config& vless) {
    if (delivery::vless::CountersModeOf(vless) == delivery::vless::CountersMode::kCumulative) {
        return {.keys = repository::CounterValuesKey(vless.Node),
                .atStake =
                    "evicted, the node's record of what its counters were charged up to is "
                    "lost, and the next cycle charges all they hold a second time"};
    }
    return {.keys = std::string(repository::kChargeMarkerPrefix) + "*",
            .atStake = "a batch of charges sent again after its mark was evicted is charged twice"};
}

// Tells the telemetry, once it is made, what the store client reports of the Sentinels from its
// making on: the last report waits for it.
class SentinelReports {
public:
    void Report(std::optional<std::string> reason) {
        std::lock_guard guard(lock_);
        last_ = std::move(reason);
        if (telemetry_ != nullptr) telemetry_->SentinelDisagreement(last_);
    }
    void Attach(std::shared_ptr<telemetry::Telemetry> telemetry) {
        std::lock_guard guard(lock_);
        telemetry_ = std::move(telemetry);
        if (telemetry_ != nullptr) telemetry_->SentinelDisagreement(last_);
    }

private:
    std::mutex lock_;
    std::optional<std::string> last_;
    std::shared_ptr<telemetry::Telemetry> telemetry_;
};

// Whether the command line asks for the usage text; every other argument changes nothing.
bool asksForHelp(std::span<char*> arguments) {
    return std::ranges::any_of(arguments, [](std::string_view argument) {
        return argument == "--help" || argument == "-h";
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Before any file is opened, or a closed output would hand its number to that file.
    if (auto opened = OpenClosedStandardDescriptors(); !opened) {
        config::WriteDatedLine(opened.error().message);
        return 1;
    }
    if (asksForHelp(std::span(argv, static_cast<std::size_t>(argc)).subspan(1))) {
        std::fputs(config::Usage().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // A reader of the log that goes away costs the lines written meanwhile, not the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // The daemon idles between cycles: what a cycle's many threads allocated goes back to the
    // system when freed, rather than stay with a heap per thread. Large blocks (a query's
    // answer) are mapped and unmapped whole, and a heap's free top is returned past 256 KiB.
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);

    Result<std::shared_ptr<const config::Config>> loaded = config::NewConfig();
    if (!loaded) {
        config::WriteDatedLine(loaded.error().message);
        return 1;
    }
    const std::shared_ptr<const config::Config> configuration = *std::move(loaded);
    std::shared_ptr<logger::Logger> log = logger::NewLogger(*configuration->Logger);
    delivery::vless::RouteLibraryLogs(log);
    config::LogSettingsInForce(*configuration, *log);
    for (const std::string& reason : storage::TlsWarnings(*configuration->Storage)) {
        log->Error("unsafe tls settings", logger::Text("reason", reason));
    }
    auto sentinels = std::make_shared<SentinelReports>();
    std::shared_ptr<storage::Client> store =
        orExit(storage::NewRedis(
                   *configuration->Storage, log,
                   [sentinels](std::optional<std::string> reason) {
                       sentinels->Report(std::move(reason));
                   },
                   evictionStakeOf(*configuration->VLess)),
               *log);
    auto repo = std::make_shared<repository::Repository>(repository::NewRepository(store));
    // Null when there are no metrics to serve and no service manager to tell.
    std::shared_ptr<telemetry::Telemetry> telemetry =
        orExit(telemetry::NewTelemetry(*configuration->Metrics, log,
                                       [users = repo->VLess] { return users->CountUsers(); }),
               *log);
    sentinels->Attach(telemetry);
    std::shared_ptr<journal::UsageJournal> usage = openJournal(*configuration, *log);
    std::shared_ptr<delivery::vless::Manager> manager =
        orExit(delivery::vless::NewManager(configuration->VLess, log, repo, configuration->Cycle,
                                           {.monitor = telemetry, .journal = usage}),
               *log);
    if (telemetry != nullptr) telemetry->Watch(manager->Cycle());
    auto event = std::make_shared<delivery::vless::Event>(log, manager, telemetry);
    delivery::vless::VLess delivery(repo, log, manager, event, telemetry);
    delivery.Start();

    CatchStopSignals();
    WaitForStopSignal();
    // Usage already read from the proxy is charged before the end, within a bound; a second
    // signal changes nothing.
    constexpr auto kChargeTimeAtStop = std::chrono::seconds(5);
    manager->Stop(std::chrono::steady_clock::now() + kChargeTimeAtStop);
    // The listener may wait on the store: end without running destructors under it.
    std::_Exit(0);
}
