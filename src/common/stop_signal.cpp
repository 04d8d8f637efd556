#include "common/stop_signal.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>

namespace skerro {
namespace {

sem_t stopSignal;

// Whichever thread the kernel picks, posting a semaphore is async-signal-safe.
void onStopSignal(int) { sem_post(&stopSignal); }

}  // namespace

void CatchStopSignals() {
    sem_init(&stopSignal, 0, 0);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void WaitForStopSignal() {
    while (sem_wait(&stopSignal) != 0 && errno == EINTR) {
    }
}

}  // namespace skerro
