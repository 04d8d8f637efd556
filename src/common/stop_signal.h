#pragma once

namespace skerro {

// From this call on, SIGINT and SIGTERM no longer end the process; each only wakes
// WaitForStopSignal. Before it, they have their default effect.
void CatchStopSignals();

// Blocks until SIGINT or SIGTERM has arrived since CatchStopSignals. Signals that arrive
// meanwhile add nothing.
void WaitForStopSignal();

}  // namespace skerro
