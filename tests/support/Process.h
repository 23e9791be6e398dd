#pragma once
// Runs a program for a test: the built tarvelo as a user runs it without a display
// (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM unset, its own TMPDIR, a hard time
// limit), or a helper such as Xvfb or the reference Chromium the same way.
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tarvelo::test {

struct RunOptions {
    std::string cwd;     // empty: the test's own
    std::string tmpDir;  // TMPDIR of the run; empty: none
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    std::chrono::milliseconds limit{60000};                 // from the start; killed beyond it: a test failure
    // false: the stream goes to /dev/null, for a program that is not read while it
    // runs, or whose helpers would hold the pipe open after it ended.
    bool readOut = true;
    bool readErr = true;
    // Standard output and error on one pseudo-terminal, as in a terminal window;
    // what the program writes there comes in out.
    bool terminal = false;
};

struct RunResult {
    int exitCode = -1;  // -1 when ended by a signal
    int signal = 0;     // the signal that ended it, or 0
    bool timedOut = false;
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration elapsed{};
    // The largest resident memory of the program, or of a process it waited for, in KiB.
    long peakMemoryKb = 0;
    // For failure messages.
    std::string Describe() const;
};

class ChildProcess {
public:
    // Starts program (looked up on PATH when it names no folder) with args, in a
    // process group of its own; throws when it cannot be started.
    ChildProcess(std::string program, std::vector<std::string> args, RunOptions options);
    ~ChildProcess();  // kills a run still going, and its group
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signal);
    // Reads the output until seen holds for what has come so far (true), or until the
    // program ends or limit passes (false). The program is left running.
    bool WaitUntil(const std::function<bool(const RunResult&)>& seen,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
    // WaitUntil the text shows on standard output or error (tarvelo's step trace).
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // What has come so far, for failure messages.
    std::string Output() const { return result_.Describe(); }
    // Collects the output until the program ends or its time runs out.
    RunResult Wait();

private:
    // Reads what is ready within timeoutMs and notes the program's end.
    void Pump(int timeoutMs);
    bool Ended() const { return exited_ && !outOpen_ && !errOpen_; }

    std::string command_;  // for failure messages
    RunOptions options_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool outOpen_ = false;
    bool errOpen_ = false;
    bool exited_ = false;
    bool waited_ = false;
    int status_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point exitTime_;
    RunResult result_;
};

// The built program, TARVELO_BINARY.
class TarveloProcess : public ChildProcess {
public:
    TarveloProcess(std::vector<std::string> args, RunOptions options)
        : ChildProcess(TARVELO_BINARY, std::move(args), std::move(options)) {}
};

RunResult RunTarvelo(std::vector<std::string> args, RunOptions options = {});
RunResult RunProgram(std::string program, std::vector<std::string> args, RunOptions options = {});

// Whether an executable of that name lies on PATH.
bool OnPath(const std::string& name);

// Whether a run's output holds the text.
inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace tarvelo::test
