#pragma once
// Runs the built tarvelo as a user runs it without a display: DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM unset, its own TMPDIR, a hard time limit.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tarvelo::test {

struct RunOptions {
    std::string cwd;     // empty: the test's own
    std::string tmpDir;  // TMPDIR of the run; empty: the test's own
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    std::chrono::milliseconds limit{60000};                 // killed beyond it: a test failure
};

struct RunResult {
    int exitCode = -1;  // -1 when ended by a signal
    int signal = 0;     // the signal that ended it, or 0
    bool timedOut = false;
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration elapsed{};
    // For failure messages.
    std::string Describe() const;
};

class TarveloProcess {
public:
    // Starts TARVELO_BINARY with args (the program name not included).
    TarveloProcess(std::vector<std::string> args, RunOptions options);
    ~TarveloProcess();  // kills a run still going
    TarveloProcess(const TarveloProcess&) = delete;
    TarveloProcess& operator=(const TarveloProcess&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signal);
    // Collects the output until the program ends or its time runs out.
    RunResult Wait();

private:
    std::vector<std::string> args_;
    RunOptions options_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::chrono::steady_clock::time_point start_;
    bool waited_ = false;
};

RunResult RunTarvelo(std::vector<std::string> args, RunOptions options = {});

// Whether a run's output holds the text.
inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace tarvelo::test
