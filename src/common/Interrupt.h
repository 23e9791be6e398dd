#pragma once
// SIGHUP, SIGINT, SIGQUIT and SIGTERM end a run promptly. The handler only records
// the signal and wakes whoever waits: blocking reads poll InterruptFd(), the event
// loop watches it.
#include <string>

namespace tarvelo {

// A signal as messages name it: "SIGTERM", or "signal 70" for one without a name.
std::string SignalName(int signal);

// Installs the handlers once; also ignores SIGPIPE so a dead browser is an error, not a death.
void InstallInterruptHandlers();

// The signal that asked the run to end, or 0.
int InterruptSignal();

// Readable once a signal arrived; never drained, so every later poll sees it too.
int InterruptFd();

// Throws EAbort when a signal arrived.
void ThrowIfInterrupted();

// For tests: as if the signal had arrived, and back to none.
void RaiseInterrupt(int signal);
void ClearInterrupt();

}  // namespace tarvelo
