// The composition root: builds every long-lived object in order, starts the delivery, then waits
// for a stop signal.

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "common/standard_descriptors.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "config/dated_line.h"
#include "delivery/vless/event.h"
#include "delivery/vless/journal_opening.h"
#include "delivery/vless/library_log.h"
#include "delivery/vless/manager.h"
#include "delivery/vless/vless.h"
#include "logger/logger.h"
#include "repository/repository.h"
#include "storage/redis.h"
#include "telemetry/telemetry.h"

int main() {
    using namespace skerro;
    // Before any file is opened, or a closed output would hand its number to that file.
    if (auto opened = OpenClosedStandardDescriptors(); !opened) {
        config::WriteDatedLine(opened.error().message);
        return 1;
    }
    // A reader of the log that goes away costs the lines written meanwhile, not the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    std::shared_ptr<const config::Config> configuration = config::NewConfig();
    std::shared_ptr<logger::Logger> log = logger::NewLogger(*configuration->Logger);
    delivery::vless::RouteLibraryLogs(log);
    auto newStore = storage::NewRedis(*configuration->Storage, log);
    if (!newStore) log->Fatal(newStore.error().message, logger::Err(newStore.error().reason));
    std::shared_ptr<storage::Client> store = std::move(*newStore);
    auto repo = std::make_shared<repository::Repository>(repository::NewRepository(store));
    // Null when there are no metrics to serve and no service manager to tell.
    std::shared_ptr<telemetry::Telemetry> telemetry =
        telemetry::NewTelemetry(*configuration->Metrics, log, repo);
    std::shared_ptr<journal::UsageJournal> usage =
        delivery::vless::OpenUsageJournal(configuration->Storage->Journal, *log);
    std::shared_ptr<delivery::vless::Manager> manager =
        delivery::vless::NewManager(configuration->VLess, log, repo, configuration->Cycle,
                                    {.monitor = telemetry, .journal = usage});
    if (telemetry != nullptr) telemetry->Watch(manager->Cycle());
    auto event = std::make_shared<delivery::vless::Event>(log, manager);
    delivery::vless::VLess(repo, log, manager, event).Start();

    CatchStopSignals();
    WaitForStopSignal();
    // Usage already read from the proxy is charged before the end, within a bound; a second
    // signal changes nothing.
    constexpr auto kChargeTimeAtStop = std::chrono::seconds(5);
    manager->Stop(std::chrono::steady_clock::now() + kChargeTimeAtStop);
    // The listener is still running: end without running destructors under it.
    std::_Exit(0);
}
