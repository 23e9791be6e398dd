/*
 * Records the first signal that asks the run to end and makes a pipe readable, so that both code
 * that checks and code that polls notice it. The pipe is made before the handlers are set, because
 * OnSignal can only write to one that exists. ClearInterrupt empties the pipe and resets the flag.
 */
#include "common/Interrupt.h"

#include "common/Errors.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvelo {
namespace {

volatile std::sig_atomic_t g_signal = 0;
int g_pipe[2] = {-1, -1};

void OnSignal(int signal) {
    // SIGINT followed by SIGTERM stays SIGINT, with a single byte in the pipe.
    if (g_signal == 0) {
        g_signal = signal;
        if (g_pipe[1] >= 0) {
            const char byte = 1;
            [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
        }
    }
}

void MakePipe() {
    // Without O_NONBLOCK, ClearInterrupt's read would hang on the emptied pipe. A later call keeps
    // the pipe there is.
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace

void InstallInterruptHandlers() {
    MakePipe();
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // SIGHUP: the terminal or ssh session closed; SIGQUIT: Ctrl-\.
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        // A signal the caller ignores (nohup, a background job) stays ignored.
        struct sigaction current = {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

int InterruptSignal() { return g_signal; }

int InterruptFd() {
    MakePipe();
    return g_pipe[0];
}

void ThrowIfInterrupted() {
    if (g_signal != 0)
        throw EAbort("Interrupted");
}

void RaiseInterrupt(int signal) {
    MakePipe();
    OnSignal(signal);
}

void ClearInterrupt() {
    char buffer[16];
    while (g_pipe[0] >= 0 && read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
    g_signal = 0;
}

std::string SignalName(int signal) {
    const char* name = sigabbrev_np(signal);
    return name ? "SIG" + std::string(name) : "signal " + std::to_string(signal);
}

}  // namespace tarvelo
