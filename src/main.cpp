// The composition root: builds every long-lived object in order, then waits for a stop signal.

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "config/config.h"
#include "logger/logger.h"

namespace {

sem_t stopSignal;

void onStopSignal(int) { sem_post(&stopSignal); }  // async-signal-safe

// From here on SIGINT and SIGTERM end the process with status 0; the first one is enough, and a
// second one that arrives meanwhile changes nothing.
void waitForStopSignal() {
    sem_init(&stopSignal, 0, 0);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    while (sem_wait(&stopSignal) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main() {
    using namespace skerro;

    std::shared_ptr<const config::Config> configuration = config::NewConfig();
    std::shared_ptr<logger::Logger> log = logger::NewLogger(*configuration->Logger);
    (void)log;

    waitForStopSignal();
    // The other threads are still running: end without running destructors under them.
    std::_Exit(0);
}
